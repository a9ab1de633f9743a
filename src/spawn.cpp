/*
 * Starts child processes and manages their descriptors, waiting and signals. spawn builds
 * everything the child needs (program path, argv and envp arrays, cwd, the three stream
 * descriptors) in a Prepared on the calling thread, then queues a job to one detached spawner
 * thread that lives for the whole process. That thread forks; the child sets its group and
 * parent-death signal, moves its streams onto 0–2, resets signals and execs, writing its errno
 * into a close-on-exec report pipe if any step fails. The caller blocks on a promise until
 * fork_exec hands back the pid or the error. The other functions read, write, wait for and probe
 * those children.
 */
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "guards.h"
#include "text.h"

// Read by environment(); the standard headers used here do not declare it.
extern char** environ;

namespace tavlo {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without the self check, reset would close the very descriptor it has just taken back.
    if (this != &o) reset(o.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of every child; fork_exec depends on it, because the
    // report pipe's end-of-stream is what signals a successful exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe", describe_errno(errno)};
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Nothing ever reads the counter, so after fire() the descriptor stays readable and every later
// read_some with this Cancel returns -2.
Cancel::Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) fatal("failed to create an event descriptor");
}

void Cancel::fire() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

long read_some(int fd, char* buf, std::size_t size, const Cancel* cancel) {
    for (;;) {
        if (cancel != nullptr) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {cancel->fd(), POLLIN, 0}};
            // No timeout: poll returns only on data or hangup on fd, or on a fired cancel.
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            // Cancel is checked before the data, so -2 wins even when both are ready.
            if (fds[1].revents != 0) return -2;  // cancelled: whatever is left stays unread
        }
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
}

int write_all(int fd, std::string_view data) {
    // Block SIGPIPE for this thread while writing; a pending one caused by our write is consumed.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Only this thread's mask changes; a SIGPIPE from the write stays pending instead of being
    // delivered.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    int result = 0;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Only when SIGPIPE was unblocked on entry; otherwise a pending one may predate this call and
    // is left alone. A zero timeout takes at most one pending signal without blocking.
    if (result == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

namespace {

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls.
struct Prepared {
    std::string program;
    std::vector<std::string> arg_text;
    std::vector<std::string> env_text;
    // argv and envp point into arg_text and env_text, so those vectors must not change once the
    // pointers are taken.
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    bool has_cwd = false;
    // Borrowed from SpawnSpec; nothing here closes them.
    int fds[3] = {-1, -1, -1};
    bool new_group = true;
    int parent_death_signal = 0;
    pid_t parent = 0;
};

// The parent reads exactly sizeof(int) bytes as the errno; 127 is the exit status it would see.
[[noreturn]] void child_fail(int report, int error) {
    [[maybe_unused]] const auto n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Runs in the forked child.
[[noreturn]] void child_main(const Prepared& p, int report) {
    // The parent calls setpgid for the same pid too, so the group exists whichever side runs
    // first.
    if (p.new_group && ::setpgid(0, 0) != 0) child_fail(report, errno);
    if (p.parent_death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, p.parent_death_signal) != 0) child_fail(report, errno);
        // The shell may have ended between fork and prctl; then nobody would ever signal us.
        if (::getppid() != p.parent) ::_exit(127);
    }
    // Lift the sources above the standard numbers first so that one dup2 never clobbers another.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        // Example: with in = 1 and out = 0, dup2(1, 0) would overwrite descriptor 0 before it is
        // copied to 1; copies at 3 or above avoid that, and being close-on-exec they vanish at
        // exec.
        moved[i] = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) child_fail(report, errno);
    }
    for (int i = 0; i < 3; ++i) {
        // dup2 clears close-on-exec on the target, so 0–2 survive execve.
        if (::dup2(moved[i], i) < 0) child_fail(report, errno);
    }
    // Everything but the standard streams closes at exec, whatever its creator forgot.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
        // Fallback for kernels without close_range; descriptors from 65536 up are not marked.
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Dispositions and the mask are inherited through exec; give the child the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (p.has_cwd && ::chdir(p.cwd.c_str()) != 0) child_fail(report, errno);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    child_fail(report, errno);
}

// Runs on the spawner thread: forks, and learns from the close-on-exec report pipe whether the
// exec succeeded (end of stream) or failed (the errno).
Result<pid_t> fork_exec(const Prepared& p) {
    auto report = make_pipe();
    if (!report.ok()) return report.error();
    const pid_t pid = ::fork();
    if (pid < 0) return Error{"spawn", describe_errno(errno)};
    if (pid == 0) child_main(p, report.value().write.get());
    // The parent's write end must close, or the read below would never see end of stream.
    report.value().write.reset();
    // Its result is ignored; the child's own setpgid call covers the case where this one fails.
    if (p.new_group) ::setpgid(pid, pid);  // also from here, so the group exists when we return
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report.value().read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    // A full int means the child reported a failure; 0 bytes means exec closed the pipe. Any other
    // read result also falls through to returning the pid.
    if (n == static_cast<ssize_t>(sizeof error)) {
        // Reaps the failed child so it does not linger as a zombie.
        wait_child(pid);
        return Error{"spawn", describe_errno(error)};
    }
    return pid;
}

struct Spawner {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
};

// Never destroyed: the thread runs until the process ends.
Spawner& spawner() {
    // Built once on the first spawn; a function-local static initialises only once even across
    // threads.
    static Spawner* const s = [] {
        auto* sp = new Spawner;
        start_thread([sp] {
            sigset_t all;
            sigfillset(&all);
            // Signals are never handled on this thread.
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock l(sp->lock);
                    sp->wake.wait(l, [sp] { return !sp->jobs.empty(); });
                    job = std::move(sp->jobs.front());
                    sp->jobs.pop_front();
                }
                // Runs outside the lock, so other callers can queue jobs meanwhile.
                job();
            }
        }).detach();
        return sp;
    }();
    return *s;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The program's path as execve needs it: looked up in PATH when it has no "/", made absolute when
// relative (the child may change its working folder first).
std::optional<std::string> resolve_program(const SpawnSpec& spec) {
    // A name with "/" is never searched in PATH.
    if (spec.program.find('/') != std::string::npos) {
        std::error_code ec;
        const auto abs = std::filesystem::absolute(spec.program, ec);
        // If making it absolute fails, the name is used as given.
        return ec ? spec.program : abs.string();
    }
    std::string path_value = "/usr/local/bin:/usr/bin:/bin";
    if (spec.env) {
        for (const auto& e : *spec.env) {
            // The last PATH= entry wins, since the loop keeps overwriting.
            if (e.starts_with("PATH=")) path_value = e.substr(5);
        }
    } else if (const char* v = std::getenv("PATH")) {
        path_value = v;
    }
    std::string_view rest = path_value;
    for (;;) {
        const std::size_t end = rest.find(':');
        const std::string_view dir = rest.substr(0, end);
        const std::filesystem::path candidate =
            std::filesystem::path(dir.empty() ? "." : dir) / spec.program;
        if (is_executable_file(candidate.string()))
            return std::filesystem::absolute(candidate).string();
        // spawn turns this into ENOENT.
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

Result<pid_t> spawn(const SpawnSpec& spec) {
    Prepared p;
    const auto program = resolve_program(spec);
    if (!program) return Error{"spawn", describe_errno(ENOENT)};
    p.program = *program;
    // argv[0] is the name as given, not the resolved path.
    p.arg_text.push_back(spec.program);
    p.arg_text.insert(p.arg_text.end(), spec.args.begin(), spec.args.end());
    p.env_text = spec.env ? *spec.env : environment();
    for (auto& a : p.arg_text) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (auto& e : p.env_text) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    if (spec.cwd) {
        p.has_cwd = true;
        p.cwd = spec.cwd->string();
    }
    // If /dev/null cannot be opened, only a spawn that needs it fails, at the check below.
    UniqueFd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const int wanted[3] = {spec.in, spec.out, spec.err};
    for (int i = 0; i < 3; ++i) {
        p.fds[i] = wanted[i] >= 0 ? wanted[i] : null_dev.get();
        if (p.fds[i] < 0) return Error{"spawn", describe_errno(ENOENT)};
    }
    p.new_group = spec.new_group;
    p.parent_death_signal = spec.parent_death_signal;
    // Taken before the fork so the child can tell whether its parent has changed since.
    p.parent = ::getpid();

    std::promise<Result<pid_t>> done;
    auto result = done.get_future();
    {
        auto& s = spawner();
        std::lock_guard l(s.lock);
        // The references stay valid because spawn blocks in result.get() until the job has set the
        // value.
        s.jobs.emplace_back([&p, &done] { done.set_value(fork_exec(p)); });
    }
    spawner().wake.notify_one();
    return result.get();
}

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

void set_env(std::vector<std::string>& env, std::string_view name,
             std::optional<std::string_view> value) {
    // Matches only "name=": for name PATH, "PATHX=1" and a bare "PATH" are kept.
    std::erase_if(env, [&](const std::string& e) {
        return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
               e[name.size()] == '=';
    });
    if (value) env.push_back(std::string(name) + "=" + std::string(*value));
}

ChildState try_wait(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return {true, false, status};
        // 0 from WNOHANG means the child still runs.
        if (r == 0) return {};
        // For example ECHILD, when the pid is not an unreaped child of this process.
        if (errno != EINTR) return {false, true, 0};
    }
}

int wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

bool wait_exit_for(pid_t pid, std::chrono::milliseconds time) {
    // A pidfd becomes readable when the process ends, and polling it does not reap it.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        // ESRCH: no such process, so it counts as ended.
        if (errno == ESRCH) return true;
        // Without a pidfd the whole time is slept and the result is false.
        std::this_thread::sleep_for(time);
        return false;
    }
    pollfd fd{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
        // Recomputed after each EINTR so the total wait stays within time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int n = ::poll(&fd, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool group_alive(pid_t g) {
    // Only ESRCH proves the group is empty; EPERM still means members exist.
    if (::kill(-g, 0) != 0 && errno == ESRCH) return false;
    // The probe also counts zombies, which an init that does not reap (some containers) keeps for
    // ever; only a member that still runs counts as left.
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    // When /proc cannot be listed, the group is assumed alive.
    if (ec) return true;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return true;
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        UniqueFd fd(::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        char buf[512];
        // One read of at most 511 bytes; the fields up to pgrp come first.
        const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so parse after
        // the last ')'.
        const std::string_view stat(buf, static_cast<std::size_t>(n));
        const auto close = stat.rfind(')');
        if (close == std::string_view::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        const std::string rest(stat.substr(close + 1));
        if (std::sscanf(rest.c_str(), " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        // 'Z' is a zombie and 'X' a dead task; neither counts as running.
        if (pgrp == g && state != 'Z' && state != 'X') return true;
    }
    return false;
}

std::string exit_description(int status) {
    // Example: exit(3) gives "exit status: 3"; SIGTERM gives "signal: 15 (SIGTERM)".
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(sig);
        if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "wait status: " + std::to_string(status);
}

std::filesystem::path temp_dir() {
    const char* v = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as unset.
    return v != nullptr && *v != '\0' ? std::filesystem::path(v) : std::filesystem::path("/tmp");
}

}  // namespace tavlo

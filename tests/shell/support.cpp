/*
 * Test helpers for the shell: they find the server source, the desktop executable and a Node.js,
 * write fake node scripts, and launch children through tavlo::spawn with a changed copy of this
 * process's environment. run collects stdout and stderr until both close or a timeout kills the
 * child's group. start returns the child with the read end of its stdout, and Started's destructor
 * kills and reaps it. Other helpers read lines and poll conditions against deadlines, list or reap
 * children, and speak minimal HTTP on loopback. FakeHttp serves one connection on its own thread
 * and passes the request to request() under a mutex and condition variable.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "paths.h"
#include "spawn.h"

namespace shell_test {

fs::path server_source() {
    return TAVLO_TEST_SERVER_SOURCE;
}

fs::path desktop_exe() {
    const char* v = std::getenv("TAVLO_DESKTOP_EXE");
    if (v == nullptr) throw std::runtime_error("TAVLO_DESKTOP_EXE is not set");
    return v;
}

fs::path real_node() {
    // Computed once per process; if the lambda throws, the next call tries again.
    static const fs::path found = [] {
        std::vector<fs::path> dirs;
        const char* path = std::getenv("PATH");
        std::istringstream parts(path != nullptr ? path : "");
        for (std::string d; std::getline(parts, d, ':');)
            if (!d.empty() && d.front() == '/') dirs.emplace_back(d);
        dirs.emplace_back("/usr/bin");
        // The Node.js the build bundles comes first: the machine may have none new enough.
        const auto tools =
            (desktop_exe().parent_path() / "../share/tavlo/tools").lexically_normal();
        const auto node = tavlo::find_node(dirs, tools);
        if (!node.ok()) throw std::runtime_error("no Node.js for the tests: " + node.error().text);
        return node.value().path;
    }();
    return found;
}

void write_fake_node(const fs::path& file, const std::string& version, const std::string& body) {
    // The fake answers --version with the given version and exits 0. Any other first argument runs
    // body.
    write_file(file,
               "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n" +
                   body + "\n",
               true);
}

namespace {

// A nullopt value removes the variable; any other value sets or replaces it.
std::vector<std::string> changed_env(const std::map<std::string, std::optional<std::string>>& env) {
    auto all = tavlo::environment();
    for (const auto& [name, value] : env) {
        if (value)
            tavlo::set_env(all, name, std::string_view(*value));
        else
            tavlo::set_env(all, name, std::nullopt);
    }
    return all;
}

// argv with this process's environment changed by env.
tavlo::SpawnSpec spec_of(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env) {
    tavlo::SpawnSpec spec;
    // at(0) throws std::out_of_range for an empty argv.
    spec.program = argv.at(0);
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.env = changed_env(env);
    return spec;
}

}  // namespace

Run run(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env,
        std::chrono::milliseconds timeout) {
    auto out = tavlo::make_pipe();
    auto err = tavlo::make_pipe();
    tavlo::SpawnSpec spec = spec_of(argv, env);
    spec.out = out.value().write.get();
    spec.err = err.value().write.get();
    // A group of its own lets the timeout kill the child and its descendants together.
    spec.new_group = true;
    const auto pid = tavlo::spawn(spec);
    // Our copies of the write ends must be closed, or the reads never see end of file and the loop
    // runs until the timeout.
    out.value().write.reset();
    err.value().write.reset();
    if (!pid.ok()) throw std::runtime_error("cannot run " + argv[0] + ": " + pid.error().text);

    Run r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out.value().read.get(), POLLIN, 0}, {err.value().read.get(), POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // On timeout the whole group is killed, the child is still reaped, and the output so far
        // goes into the exception.
        if (left.count() <= 0) {
            ::kill(-pid.value(), SIGKILL);
            killed = true;
            break;
        }
        // A failed poll, such as one interrupted by a signal, just retries; the deadline still
        // bounds the loop.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // End of file or a read error retires that stream; poll ignores entries with a
            // negative fd.
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    r.status = tavlo::wait_child(pid.value());
    if (killed)
        throw std::runtime_error(argv[0] + " did not end in time; output so far:\n" + r.out +
                                 r.err);
    return r;
}

// A pid of 0 or less means nothing to kill. The pid is signalled on its own too, for a child
// started without a group of its own.
Started::~Started() {
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        tavlo::wait_child(pid);
    }
}

// Only stdout is piped; the child shares this process's stderr.
Started start(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env, bool new_group) {
    auto out = tavlo::make_pipe();
    tavlo::SpawnSpec spec = spec_of(argv, env);
    spec.out = out.value().write.get();
    spec.new_group = new_group;
    const auto pid = tavlo::spawn(spec);
    out.value().write.reset();
    if (!pid.ok()) throw std::runtime_error("cannot start " + argv[0] + ": " + pid.error().text);
    Started s;
    s.pid = pid.value();
    s.out = std::move(out.value().read);
    return s;
}

// Reads one byte at a time so nothing past the line feed is taken from fd. Returns nullopt on
// timeout, end of file or error, discarding any partial line.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// First reaps every exited child without blocking. It then lists the processes in /proc whose
// parent is this process and that are not zombies.
std::vector<pid_t> reap_children() {
    for (;;) {
        int status;
        const pid_t p = ::waitpid(-1, &status, WNOHANG);
        if (p <= 0) break;
    }
    std::vector<pid_t> running;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(entry.path() / "stat");
        // The command name in stat is in parentheses and may itself contain spaces or ')', so
        // parsing starts after the last ')', where state and parent pid follow.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (std::to_string(ppid) == me && state != 'Z') running.push_back(std::stoi(name));
    }
    return running;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // pred is tried before the deadline check, so even a zero timeout gets one try; after that
        // it polls every 20 ms.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool wait_group_gone(pid_t g, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Orphans of the group come to us (we are a subreaper); reap the zombies among them.
        for (;;) {
            siginfo_t info{};
            // Stops when no group member is waiting to be reaped (si_pid 0) or waitid fails, for
            // example when there is none left.
            if (::waitid(P_PGID, static_cast<id_t>(g), &info, WEXITED | WNOHANG) != 0 ||
                info.si_pid == 0)
                break;
        }
        if (!tavlo::group_alive(g)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The zeroed port makes bind pick a free loopback port, which getsockname reads back. The thread
// accepts a single connection, reads until the blank line ending the headers or end of file, sends
// the reply, closes, and only then publishes the request.
FakeHttp::FakeHttp(std::string reply) : reply_(std::move(reply)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        tavlo::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // accept fails when the destructor shuts the listener down before any client came, and the
        // thread simply ends.
        if (!c) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        // An empty reply closes the connection without sending anything. MSG_NOSIGNAL keeps a
        // departed client from raising SIGPIPE.
        if (!reply_.empty()) ::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
        c.reset();
        std::lock_guard l(lock_);
        request_ = got;
        got_.notify_all();
    });
}

FakeHttp::~FakeHttp() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
}

std::string FakeHttp::request() {
    std::unique_lock l(lock_);
    // Gives up after 5 s and then returns an empty string, as it also does for a client that sent
    // nothing.
    got_.wait_for(l, 5s, [&] { return !request_.empty(); });
    return request_;
}

std::string http_get(std::uint16_t port, const std::string& target,
                     const std::vector<std::string>& headers, const std::string& host) {
    tavlo::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A server that stops answering fails the test instead of hanging it.
    const timeval patience{30, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " +
                      (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                      "\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    ::send(s.get(), req.data(), req.size(), MSG_NOSIGNAL);
    std::string response;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        response.append(buf, static_cast<std::size_t>(n));
    }
    return response;
}

// Replaces any existing value.
void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

}  // namespace shell_test

/*
 * Starts a program with posix_spawn, with standard input on /dev/null and standard output and
 * error on two close-on-exec pipes, and collects both outputs in one poll loop until each pipe has
 * ended or standard output has reached its limit. The child's environment is the test's own,
 * copied into a sorted map and then overlaid with the requested changes. After the loop the child
 * is reaped with wait4, which yields both the exit status and the peak resident set size. If a
 * pipe cannot be made or the spawn fails, the default ProgramRun comes back with status -1.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The process environment, read directly so the child's variables start from the test's current
// ones.
extern char** environ;

namespace tv::test {

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& cwd,
                       const EnvChanges& env, std::size_t read_at_most) {
    ProgramRun res;
    // A mutable copy, because posix_spawn wants char* and data() on a non-const string gives one;
    // argp points into args, so args must live until the spawn.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    std::map<std::string, std::string> vars;
    // Each entry is split at its first '=', so a value that itself contains '=' stays whole; an
    // entry without '=' is dropped.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (const auto eq = kv.find('='); eq != std::string::npos)
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Changes are applied after the copy, so they win over inherited values.
    for (const auto& [k, v] : env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the
    // child new descriptors 1 and 2, which do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return res;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return res;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the reads below would never see end of file while
    // the parent itself still held a writer.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        res.err = std::string("spawn failed: ") + std::strerror(rc);
        return res;
    }
    // Both pipes are read as they fill, so neither output can block the program.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        // A signal interrupting poll restarts the wait; any other poll error leaves the loop and
        // goes on to reap the child.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are treated like input, so a closed writer leads to a read that
            // returns 0 and ends that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // EINTR is not an end: the stream stays open and is read again on the next poll.
            const bool ended = n == 0 || (n < 0 && errno != EINTR);
            if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
            // Only standard output has a limit, checked after appending: with read_at_most = 100
            // and a 65536-byte read, the whole read is kept and then the pipe is closed, so out
            // can exceed the limit by up to one read.
            const bool enough = i == 0 && res.out.size() >= read_at_most;
            if (ended || enough) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // A death by signal is reported like a shell does: a child killed by signal 9 gives 137.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // On Linux ru_maxrss is counted in kilobytes.
    res.peak_rss_kib = usage.ru_maxrss;
    return res;
}

}  // namespace tv::test

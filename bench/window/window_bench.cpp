// The window's start and memory, side by side with the barest WebKitGTK window of ours showing
// the same pages. Run by hand inside a display, for example:
//   tests/window/e2e/x-session.sh build/bin/window_bench [rounds]
// Figures: launch to the boot screen painted; launch to the Studio painted (Tavlo boots the
// server; the bare window opens the Studio of a server started beforehand); Tavlo's server ready
// line to the Studio painted; the resident memory of the UI and web processes with the Studio
// shown. Painted = the page's first contentful paint (Paint Timing), on the wall clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The child makes itself a process-group leader, so pid is also its group id, and kill(-pid)
// reaches every descendant still in that group.
struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output and error, merged
};

// The environment is this process's own, with extra overriding it key by key. argv[0] must be a
// path, because execve does not search PATH. Standard input gets input and then end-of-file, and
// standard output and error share one pipe.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
            const std::string& input = "") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], in[2];
    // Both pipes are close-on-exec, so only the dup2 copies survive into the new program.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(args[0], args.data(), envp.data());
        // 127 tells that the exec itself failed.
        _exit(127);
    }
    // The parent closes its copy of the write end, so the reader sees end-of-file once the child
    // and its descendants have closed theirs.
    close(out[1]);
    close(in[0]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Closing here means the child reads end-of-file right after input.
    close(in[1]);
    return {pid, out[0]};
}

// Reads a child's output in the background, keeping each line with the time it arrived.
struct Lines {
    // The thread starts in the constructor. thread is declared after lock and lines, so both exist
    // before run touches them. The destructor joins, which blocks until the output reaches
    // end-of-file, so each Lines scope ends only after its child has been stopped.
    explicit Lines(int fd) : thread([this, fd] { run(fd); }) {}
    ~Lines() { thread.join(); }
    void run(int fd) {
        std::string pending;
        char buf[8192];
        ssize_t n;
        // A trailing fragment with no newline at end-of-file is never stored.
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard g(lock);
                // The time is when the line was read, not when it was written. Lines that arrive
                // in the same chunk share one time.
                lines.emplace_back(Clock::now(), pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        close(fd);
    }
    // Returns the arrival time of the earliest line that starts with prefix.
    std::optional<Clock::time_point> first(const std::string& prefix) {
        std::lock_guard g(lock);
        for (const auto& [t, l] : lines) {
            if (l.rfind(prefix, 0) == 0) return t;
        }
        return std::nullopt;
    }
    std::optional<std::string> find(const std::string& prefix) {
        std::lock_guard g(lock);
        for (const auto& [t, l] : lines) {
            if (l.rfind(prefix, 0) == 0) return l;
        }
        return std::nullopt;
    }
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    std::thread thread;
};

// Opens a new connection for each request and reads until the peer closes it or the 2 s timeout
// expires. It returns null when the connection or the parse fails. An error record, or a state
// record, comes back as the whole object.
json control(const fs::path& socket_path, const std::string& line) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // a is zeroed and at most size-1 bytes are copied, so the path stays terminated.
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    // A script whose page navigates away never answers: give up on it and ask again.
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return nullptr;
    }
    std::string out = line + "\n";
    (void)!send(s, out.data(), out.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[65536];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) in.append(buf, size_t(n));
    close(s);
    auto j = json::parse(in, nullptr, false);
    if (j.is_discarded()) return nullptr;
    // {"value":12.5} gives 12.5, and {"pid":42} comes back whole.
    return j.contains("value") ? j["value"] : j;  // eval answers a value, state a record
}

// Uses system_clock, so the result is Unix-epoch milliseconds and can be compared with
// performance.timeOrigin plus a paint's startTime.
double epoch_ms(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Polls until the page at protocol has painted; when it did (epoch milliseconds).
double painted(const fs::path& socket_path, const std::string& protocol) {
    // The probe returns the paint time only on a page with the wanted protocol, so the tavlo: boot
    // screen is never taken for the http: Studio.
    const std::string probe =
        "eval const p = performance.getEntriesByType('paint')"
        ".find(e => e.name === 'first-contentful-paint');"
        "return location.protocol === '" +
        protocol + "' && p ? performance.timeOrigin + p.startTime : null;";
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        json at = control(socket_path, probe);
        // An error record from a failed or abandoned eval counts as not yet painted, and polling
        // goes on.
        if (at.is_object()) at = nullptr;
        if (at.is_number()) return at.get<double>();
        std::this_thread::sleep_for(20ms);
    }
    // Before giving up, it asks where the page stands so the message shows it.
    throw std::runtime_error(
        "the " + protocol + " page did not show within 60 s: " +
        control(socket_path, "eval return [location.href, document.readyState]").dump());
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:   1234 kB". stol skips the spaces and stops at " kB". A
        // process that is gone, or has no such line, gives 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Resident memory of the web processes under pid (any depth: a sandbox may sit between).
long web_rss_kib(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> comm;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The name sits between the first '(' and the last ')', because the name itself may
        // contain ')' or spaces.
        auto open = text.find('('), close_paren = text.rfind(')');
        if (open == std::string::npos || close_paren == std::string::npos) continue;
        comm[pid] = text.substr(open + 1, close_paren - open - 1);
        // Skips ") " to reach the state letter and the parent pid.
        std::istringstream rest(text.substr(close_paren + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    long total = 0;
    for (const auto& [pid, name] : comm) {
        // The kernel cuts process names to 15 characters, which is why the prefix is cut as well.
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        // The walk stops at pid 1, or at 0 when a parent is unknown: operator[] inserts 0 for pids
        // that were not recorded.
        for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
            if (p == root) {
                total += rss_kib(pid);
                break;
            }
        }
    }
    return total;
}

// Asks the program to quit and waits up to 100 × 50 ms = 5 s. It then kills the whole group
// anyway, to catch web processes and leftovers, and reaps the child.
void stop(Child& c, const fs::path& socket_path) {
    control(socket_path, "quit");
    for (int i = 0; i < 100 && waitpid(c.pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    kill(-c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
}

// Each round adds one value per figure, except ready_to_studio and kill_to_boot, which are only
// added when their line or kill succeeded.
struct Figures {
    std::vector<double> boot_painted, studio_painted, ready_to_studio, ui_mib, web_mib,
        kill_to_boot;
};

// For an even count this takes the upper middle: four values give the third smallest. With no
// values it gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    // The app and bare_window are expected next to this binary.
    fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    fs::path app = bin / "tavlo-desktop-testable";
    fs::path bare = bin / "bare_window";
    fs::path source = TAVLO_SOURCE_DIR;
    fs::path fonts = TAVLO_GENERATED_WEB;
    // The folder is named after this pid, so runs at the same time do not share files.
    fs::path work = fs::temp_directory_path() / ("tavlo-window-bench-" + std::to_string(getpid()));
    fs::create_directories(work / "home");
    fs::create_directories(work / "run");
    // Owner-only access, the mode the XDG base directory spec requires of XDG_RUNTIME_DIR.
    fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::path sock = work / "control.sock";
    {
        std::ofstream shell(work / "slow-shell");
        shell << "#!/bin/sh\nsleep 10\n";
    }
    fs::permissions(work / "slow-shell", fs::perms::owner_all, fs::perm_options::add);
    // Home, runtime folder and workspace all live under work. TAVLO_TEST_CONTROL places the app's
    // control socket at sock, where painted and stop talk to it.
    std::map<std::string, std::string> env = {{"HOME", (work / "home").string()},
                                              {"XDG_RUNTIME_DIR", (work / "run").string()},
                                              {"TAVLO_WORKSPACE", (work / "ws").string()},
                                              {"TAVLO_TEST_CONTROL", sock.string()},
                                              {"SHELL", "/bin/sh"},
                                              {"NO_AT_BRIDGE", "1"}};

    Figures tavlo, peer;
    for (int round = 0; round < rounds; ++round) {
        // Tavlo's boot screen, kept in view by a login shell that takes its 3 s.
        fs::remove(sock);
        auto slow = env;
        slow["SHELL"] = (work / "slow-shell").string();
        // t0 is taken before spawn, so each launch figure includes fork and exec.
        auto t0 = Clock::now();
        Child first = spawn({app.string()}, slow);
        {
            Lines out(first.out);
            tavlo.boot_painted.push_back(painted(sock, "tavlo:") - epoch_ms(t0));
            stop(first, sock);
        }
        // Tavlo: boot screen, boot, Studio.
        fs::remove(sock);
        t0 = Clock::now();
        Child c = spawn({app.string()}, env);
        {
            Lines out(c.out);
            double shown = painted(sock, "http:");
            tavlo.studio_painted.push_back(shown - epoch_ms(t0));
            // The server's ready line is timed by its arrival in Lines, so this figure runs from
            // that line to the first paint.
            if (auto ready = out.first("Studio at http://")) {
                tavlo.ready_to_studio.push_back(shown - epoch_ms(*ready));
            }
            // Waits 1 s after the paint before reading memory.
            std::this_thread::sleep_for(1s);
            tavlo.ui_mib.push_back(rss_kib(c.pid) / 1024.0);
            tavlo.web_mib.push_back(web_rss_kib(c.pid) / 1024.0);
            // The server dies: how long until the boot screen has painted its message.
            pid_t server = control(sock, "state").value("live_group", -1);
            auto killed = Clock::now();
            // Only rounds where the kill went through add a figure.
            if (server > 0 && kill(server, SIGKILL) == 0) {
                tavlo.kill_to_boot.push_back(painted(sock, "tavlo:") - epoch_ms(killed));
            }
            stop(c, sock);
        }

        // The bare window: the boot screen from the same files.
        fs::remove(sock);
        t0 = Clock::now();
        // The bare window serves the boot screen from the source's web folder, then from the
        // generated fonts folder.
        Child b = spawn({bare.string(), "tavlo://localhost/index.html", sock.string(),
                         (source / "web").string(), fonts.string()},
                        env);
        {
            Lines out(b.out);
            peer.boot_painted.push_back(painted(sock, "tavlo:") - epoch_ms(t0));
            stop(b, sock);
        }

        // The bare window: the Studio of a server started beforehand.
        std::string token(64, 'c');
        Child server =
            // The Node.js the app itself runs: the build's bundled one.
            spawn({(bin / "../share/tavlo/tools/node/bin/node").lexically_normal().string(),
                   (source / "server/bin/tavlo-mcp.mjs").string(), "studio"},
                  {{"TAVLO_TOKEN_STDIN", "1"},
                   {"TAVLO_PORT", "0"},
                   {"TAVLO_WORKSPACE", (work / "ws").string()},
                   {"TAVLO_PARENT_PID", std::to_string(getpid())}},
                  token + "\n");
        Lines server_out(server.out);
        std::optional<std::string> ready;
        // Polls up to 300 × 10 ms = 3 s for the ready line.
        for (int i = 0; i < 300 && !(ready = server_out.find("Studio at http://")); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (!ready) throw std::runtime_error("the server did not start");
        std::string url = ready->substr(10, ready->find('/', 17) - 10 + 1) + "#token=" + token;
        fs::remove(sock);
        t0 = Clock::now();
        // No asset folders are given, so only the http page loads.
        Child s = spawn({bare.string(), url, sock.string()}, env);
        {
            Lines out(s.out);
            peer.studio_painted.push_back(painted(sock, "http:") - epoch_ms(t0));
            std::this_thread::sleep_for(1s);
            peer.ui_mib.push_back(rss_kib(s.pid) / 1024.0);
            peer.web_mib.push_back(web_rss_kib(s.pid) / 1024.0);
            stop(s, sock);
        }
        // Terminates the server's whole group and reaps it before the next round.
        kill(-server.pid, SIGTERM);
        waitpid(server.pid, nullptr, 0);
    }
    fs::remove_all(work);

    // The ratio is ours over theirs, and 0 when the bare window's figure is 0.
    auto row = [](const char* what, double ours, double theirs, const char* unit) {
        std::printf("%-36s %9.1f %-4s %9.1f %-4s %6.2fx\n", what, ours, unit, theirs, unit,
                    theirs > 0 ? ours / theirs : 0.0);
    };
    std::printf("window, median of %d rounds         %14s %14s  ratio\n", rounds, "tavlo", "bare");
    row("launch to boot screen painted", median(tavlo.boot_painted), median(peer.boot_painted),
        "ms");
    row("launch to Studio painted", median(tavlo.studio_painted), median(peer.studio_painted),
        "ms");
    // These two figures exist only for Tavlo, so they have no bare column.
    std::printf("%-36s %9.1f ms   (goal: under 300 ms)\n", "server ready line to Studio painted",
                median(tavlo.ready_to_studio));
    std::printf("%-36s %9.1f ms   (the exit watcher looks every 500 ms)\n",
                "server killed to boot screen painted", median(tavlo.kill_to_boot));
    row("UI process RSS, Studio shown", median(tavlo.ui_mib), median(peer.ui_mib), "MiB");
    row("web process RSS, Studio shown", median(tavlo.web_mib), median(peer.web_mib), "MiB");
    return 0;
}

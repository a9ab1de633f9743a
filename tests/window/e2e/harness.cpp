/*
 * Runs the app under test inside a throwaway folder under /tmp. The folder holds its own home and
 * XDG folders and a fake default opener. The app can run directly or behind WebKitWebDriver, and
 * optionally in a mount namespace where every reachable node is a version 18 script. The
 * constructor makes the folder and calls start, which writes the fixture files, builds the
 * environment, spawns one process group and waits until the app's state carries a "uri". Tests
 * then reach the app through the Unix control socket (control, state, eval), WebDriver over
 * loopback HTTP (wd and its wrappers) and xdotool on the real X window. The destructor quits the
 * app, deletes the session, ends the group and removes the folder.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process's own environment, which start copies into App::environment before applying its
// overrides.
extern char** environ;

namespace tavlo::e2e {
namespace {

// A variable that is set but empty yields the empty string, not fallback.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

// Binding port 0 lets the kernel pick a free loopback port, and getsockname reads back its choice
// in network order, hence ntohs.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(s);
        throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(a.sin_port);
}

// Starts argv in a process group of its own with env, output appended to log.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
    // envs owns the "key=value" strings that envp points into, so it must live until execve, which
    // runs in the child from this same frame.
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    // execve does no PATH search, so argv[0] must be a path; the const_cast only fits execve's
    // char* const[] signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_APPEND lets several launches share one log. dup2 clears O_CLOEXEC on the copies at 1 and
    // 2, so only the original descriptor closes at exec.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        // The child becomes leader of a new group whose id equals its pid, which end_group relies
        // on when it signals -leader.
        setpgid(0, 0);
        dup2(out, 1);
        dup2(out, 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails; _exit skips the parent's atexit handlers and stdio
        // flushing in the forked copy.
        _exit(127);
    }
    // The parent closes its copy of the log whether or not fork succeeded.
    close(out);
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// Sends one request with Connection: close and reads until the peer closes or a recv times out. It
// then returns everything after the first blank line; the status line is not checked.
std::string http(int port, const std::string& method, const std::string& path,
                 const std::string& body) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Each recv waits at most 60 s; on timeout it returns -1 and the loop below ends with whatever
    // arrived.
    timeval tv{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        throw std::runtime_error("WebDriver does not answer");
    }
    std::string req =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(s);
        throw std::runtime_error("WebDriver request not sent");
    }
    std::string response;
    char buf[65536];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) response.append(buf, size_t(n));
    close(s);
    // The body starts 4 bytes past the match, the length of "\r\n\r\n".
    auto head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no WebDriver response");
    return response.substr(head_end + 4);
}

// Ends the process group led by leader (SIGTERM lets the app stop its server, then SIGKILL)
// and reaps the leader.
void end_group(pid_t leader) {
    // A leader of 0 or -1 (never spawned) would make kill(-leader) signal this process's own group
    // or pid 1.
    if (leader <= 0) return;
    kill(-leader, SIGTERM);
    // waitpid is nonzero once the leader is reaped (its pid) or cannot be waited for (-1); either
    // ends the wait early.
    wait_for([&] { return waitpid(leader, nullptr, WNOHANG) != 0; }, 5s);
    // Sent even after a clean exit, to end group members that outlived the leader or ignored
    // SIGTERM.
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
}

// The existing files named node in the folders of path and the system's usual ones: where the app
// may look for Node.js. Each once, as its real path.
std::vector<fs::path> system_nodes(const std::string& path) {
    std::vector<std::string> dirs{"/opt/homebrew/bin",
                                  "/home/linuxbrew/.linuxbrew/bin",
                                  "/usr/local/bin",
                                  "/usr/bin",
                                  "/bin",
                                  "/usr/sbin",
                                  "/sbin"};
    // PATH is split on ':' and only absolute entries are kept.
    std::istringstream parts(path);
    for (std::string d; std::getline(parts, d, ':');)
        if (!d.empty() && d.front() == '/') dirs.push_back(d);
    std::vector<fs::path> nodes;
    for (const auto& d : dirs) {
        std::error_code ec;
        // canonical fails on a missing file and resolves links, so /bin/node and /usr/bin/node
        // that name one file give one path.
        const auto node = fs::canonical(fs::path(d) / "node", ec);
        if (ec || !fs::is_regular_file(node, ec)) continue;
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
    }
    return nodes;
}

}  // namespace

bool is_studio_url(const std::string& url) {
    const std::string head = "http://127.0.0.1:";
    // The search starts after the prefix, so a slash found exactly there means the port is empty.
    auto slash = url.find("/#token=", head.size());
    if (url.rfind(head, 0) != 0 || slash == std::string::npos || slash == head.size()) return false;
    auto digits = url.substr(head.size(), slash - head.size());
    auto token = url.substr(slash + 8);
    return digits.find_first_not_of("0123456789") == std::string::npos && token.size() == 64 &&
           token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// pred runs at least once, even with a zero timeout.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool can_hide_node() {
    // Succeeds only when this process may create a mount namespace.
    return system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") == 0;
}

bool process_alive(pid_t pid) {
    // kill with signal 0 only tests existence, and a zombie passes it. That is why the state field
    // in /proc is read next.
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    // A zombie counts as gone.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold ')' or spaces, so the last ')' is used. In "1234
    // (app) Z 1 ...", stat[close_paren + 2] is 'Z'.
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
           stat[close_paren + 2] != 'Z';
}

App::App(Launch launch_options) : launch(std::move(launch_options)) {
    // mkdtemp replaces the X's in place and creates the folder with mode 0700.
    char tmpl[] = "/tmp/tavlo-e2e.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    dir = tmpl;
    // A constructor that throws gets no destructor: end what it started and remove its folder.
    try {
        start();
    } catch (...) {
        end_group(leader);
        std::error_code ec;
        fs::remove_all(dir, ec);
        throw;
    }
}

void App::start() {
    home = dir / "home";
    workspace = dir / "Films" / "Holiday";
    opened_log = dir / "opened.log";
    err_log = dir / "app.err";
    control_socket = dir / "control.sock";
    fs::create_directories(home);
    fs::create_directories(dir / "run");
    // XDG_RUNTIME_DIR is expected to be private to its owner, hence the mode is replaced, not
    // merged.
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);

    // The desktop's default handler for links, videos and folders is a script that records what
    // it was asked to open.
    write_file(dir / "opener.sh",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log.string() + "'\n", true);
    // Exec passes the single URI (%u) to opener.sh as $1.
    write_file(home / ".local/share/applications/tavlo-test-open.desktop",
               "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" +
                   (dir / "opener.sh").string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;video/mp4;"
                   "video/quicktime;inode/directory;\nNoDisplay=true\n");
    std::string handler = "tavlo-test-open.desktop";
    // The user's mimeapps.list makes that desktop file the default for every type it declares.
    write_file(home / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=" + handler +
                   "\nx-scheme-handler/mailto=" + handler + "\nvideo/mp4=" + handler +
                   "\nvideo/quicktime=" + handler + "\ninode/directory=" + handler + "\n");

    // The test's environment is inherited first; the assignments below override it, and
    // launch.env, applied last, overrides them all.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) environment[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    environment["HOME"] = home.string();
    environment["XDG_CONFIG_HOME"] = (home / ".config").string();
    environment["XDG_DATA_HOME"] = (home / ".local/share").string();
    environment["XDG_CACHE_HOME"] = (home / ".cache").string();
    environment["XDG_RUNTIME_DIR"] = (dir / "run").string();
    environment["TAVLO_WORKSPACE"] = workspace.string();
    environment["TAVLO_TEST_CONTROL"] = control_socket.string();
    environment["SHELL"] = "/bin/sh";  // a quick login shell: its PATH query is not under test
    // Dropped from the inherited environment only; a test can still set it through launch.env.
    environment.erase("TAVLO_DESKTOP_CHECK");
    for (const auto& [k, v] : launch.env) environment[k] = v;

    // TAVLO_DESKTOP, when set, replaces the build-time path of the app.
    const std::string app = env_or("TAVLO_DESKTOP", TAVLO_DESKTOP_TESTABLE);
    std::vector<std::string> argv;
    if (launch.hide_node) {
        // A private mount namespace where every node the app could find is a version 18 stand-in.
        write_file(dir / "node18", "#!/bin/sh\necho v18.19.0\n", true);
        // Erased after launch.env is applied, so a test's own value is removed too.
        environment.erase("TAVLO_NODE");
        std::string mounts;
        // In sh -c, "$0" is the first argument after the script (dir/node18), and "$@" is the rest
        // of argv, pushed below: the driver and its port, or the app.
        for (const auto& node : system_nodes(environment["PATH"]))
            mounts += "mount --bind \"$0\" '" + node.string() + "' && ";
        // The app's own Node.js (the build's tools folder) is covered by an empty folder, so the
        // app is one that carries none.
        const fs::path bundled = fs::path(app).parent_path() / "../share/tavlo/tools/node";
        if (fs::is_directory(bundled))
            mounts += "mount -t tmpfs none '" + bundled.lexically_normal().string() + "' && ";
        // The chain ends in exec, so the shell becomes the driver or app under the leader's pid,
        // inside the namespace with the mounts applied.
        argv = {"/usr/bin/unshare",       "-m", "/bin/sh", "-c", mounts + "exec \"$@\"",
                (dir / "node18").string()};
    }
    if (launch.webdriver) {
        // The port is chosen before the spawn and passed to the driver on its command line.
        wd_port = free_port();
        argv.push_back("/usr/bin/WebKitWebDriver");
        argv.push_back("--port=" + std::to_string(wd_port));
        leader = spawn(argv, environment, err_log);
        // Up once /status gets any reply with a header, within wait_for's default 20 s.
        bool up = wait_for([&] {
            try {
                http(wd_port, "GET", "/status", "");
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        if (!up) throw std::runtime_error("WebKitWebDriver did not start: " + stderr_text());
        // The driver starts the app binary with --automation. pageLoadStrategy "none" keeps
        // session creation from waiting for the page.
        json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", app}, {"args", {"--automation"}}}},
                {"pageLoadStrategy", "none"}}}}}};
        json created = wd("POST", "/session", caps);
        // A missing sessionId gives "", which is treated as failure.
        session = created.value("sessionId", "");
        if (session.empty()) throw std::runtime_error("no WebDriver session: " + created.dump());
    } else {
        argv.push_back(app);
        leader = spawn(argv, environment, err_log);
    }
    // Until the control socket answers, state() returns {"error": ...}, which lacks "uri", so the
    // loop keeps waiting for up to 45 s.
    if (!wait_for([&] { return state().contains("uri"); }, 45s)) {
        throw std::runtime_error("the app did not open its window: " + stderr_text());
    }
}

App::~App() {
    // The app is asked to quit through its own channel before the session and process group are
    // torn down.
    quit();
    if (!session.empty()) {
        try {
            // Failures are ignored so the destructor never throws and the cleanup below still
            // runs.
            http(wd_port, "DELETE", "/session/" + session, "");
        } catch (const std::exception&) {
        }
    }
    end_group(leader);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

json App::control(const std::string& line) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed sockaddr keeps the last byte 0, so the copied path stays terminated.
    std::strncpy(a.sun_path, control_socket.c_str(), sizeof a.sun_path - 1);
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        // Errors come back as JSON rather than exceptions, so polling state() before the app is up
        // just sees no "uri".
        return {{"error", "no control channel"}};
    }
    std::string out = line + "\n";
    send(s, out.data(), out.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[65536];
    ssize_t n;
    // Reads until a chunk ends in a newline, the peer closes, or 30 s pass.
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
        in.append(buf, size_t(n));
        if (!in.empty() && in.back() == '\n') break;
    }
    close(s);
    // Parsing without exceptions; an empty or partial answer is discarded and reported as
    // unreadable.
    auto j = json::parse(in, nullptr, false);
    return j.is_discarded() ? json{{"error", "unreadable answer"}} : j;
}

json App::eval(const std::string& body) {
    // The channel takes one line: the body's line ends become spaces (so no // comments).
    std::string line = body;
    std::replace(line.begin(), line.end(), '\n', ' ');
    json r = control("eval " + line);
    // The answer's "value" member when present, else the whole answer, such as an {"error": ...}
    // object.
    return r.value("value", json(r));
}

json App::wd(const std::string& method, const std::string& path, const json& body) {
    // A GET is sent with no body and Content-Length 0.
    std::string text = http(wd_port, method, path, method == "GET" ? "" : body.dump());
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error("unreadable WebDriver answer: " + text);
    // WebDriver wraps each result in {"value": ...}; a WebDriver error arrives there as an object
    // rather than as an exception.
    return j.value("value", json());
}

json App::exec(const std::string& script) {
    return wd("POST", "/session/" + session + "/execute/sync",
              {{"script", script}, {"args", json::array()}});
}

json App::exec_async(const std::string& script) {
    return wd("POST", "/session/" + session + "/execute/async",
              {{"script", script}, {"args", json::array()}});
}

std::string App::element(const std::string& css) {
    json e =
        wd("POST", "/session/" + session + "/element", {{"using", "css selector"}, {"value", css}});
    // An element reference is an object whose first member's string is the element id; anything
    // else gives "".
    if (!e.is_object() || e.empty() || !e.begin()->is_string()) return {};
    return e.begin()->get<std::string>();
}

void App::click(const std::string& css) {
    std::string id = element(css);
    if (id.empty()) throw std::runtime_error("no element " + css);
    // The default body, an empty object, is sent as {}.
    wd("POST", "/session/" + session + "/element/" + id + "/click");
}

std::string App::text(const std::string& css) {
    std::string id = element(css);
    if (id.empty()) return {};
    json t = wd("GET", "/session/" + session + "/element/" + id + "/text");
    return t.is_string() ? t.get<std::string>() : "";
}

void App::xdo(const std::string& args) {
    std::string line = args;
    // The window id comes from the state's "xid", or 0 when absent.
    const std::string xid = std::to_string(state().value("xid", 0UL));
    // The search resumes at the inserted id, which has no "%w". "key --window %w ctrl+q" with xid
    // 4194311 becomes "key --window 4194311 ctrl+q".
    for (auto at = line.find("%w"); at != std::string::npos; at = line.find("%w", at))
        line.replace(at, 2, xid);
    // Runs through the shell, so args are split and expanded as shell words.
    std::string command = "xdotool " + line + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void App::click_at(const std::string& css, int button) {
    // json(css).dump() yields a quoted JavaScript string literal for the selector. The script
    // returns the element's centre in page coordinates.
    json box = eval("const r = document.querySelector(" + json(css).dump() +
                    ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    if (!box.is_array()) throw std::runtime_error("no element " + css + ": " + box.dump());
    json origin = state()["view_origin"];
    // The view's origin within the window is added and fractions are cut. With origin [0, 40] and
    // centre [100.5, 20], the click lands at (100, 60).
    const int x = origin[0].get<int>() + int(box[0].get<double>());
    const int y = origin[1].get<int>() + int(box[1].get<double>());
    xdo("mousemove --window %w " + std::to_string(x) + " " + std::to_string(y) + " click " +
        std::to_string(button));
}

std::vector<std::string> App::opened() {
    std::vector<std::string> lines;
    // One line per URI that opener.sh appended.
    std::istringstream in(read_file(opened_log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string App::wait_for_studio(std::chrono::milliseconds timeout) {
    std::string url;
    wait_for(
        [&] {
            json s = state();
            // url keeps the last value seen, so a timeout returns the last "uri", which may not be
            // a Studio URL.
            url = s.value("uri", "");
            if (!is_studio_url(url)) return false;
            // The page itself has loaded the project with the token.
            return eval("return document.querySelector('#status')?.textContent ?? ''") ==
                   "The Tavlo server is running.";
        },
        timeout);
    return url;
}

int App::second_launch() {
    // Started directly, outside any namespace or driver, with the same environment and so the same
    // control socket and runtime folder.
    pid_t pid =
        spawn({env_or("TAVLO_DESKTOP", TAVLO_DESKTOP_TESTABLE)}, environment, dir / "second.err");
    int status = 0;
    // status is filled only once waitpid reaps the child.
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A signal death is reported as 128 plus its number; SIGSEGV (11) gives 139. A timeout gives
    // -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t App::app_pid() {
    // -1 when the state has no "pid", such as when the control channel does not answer.
    return state().value("pid", -1);
}

bool App::quit() {
    pid_t pid = app_pid();
    // No pid means the app does not answer and counts as already ended.
    if (pid <= 0) return true;
    control("quit");
    // The app may be the driver's child rather than this process's, so liveness is polled instead
    // of waited for. A direct child left as a zombie counts as ended.
    return wait_for([&] { return !process_alive(pid); }, 10s);
}

}  // namespace tavlo::e2e

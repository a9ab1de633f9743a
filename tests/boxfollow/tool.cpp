#include "tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tv::test {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string temp_path(const char* what) {
    static int counter = 0;
    return "/tmp/bf-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + what;
}

}  // namespace

ToolResult run_boxfollow(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& set,
                         double deadline_s) {
    ToolResult r;
    const char* exe = std::getenv("BOXFOLLOW");
    if (exe == nullptr) {
        r.err = "BOXFOLLOW is not set";
        return r;
    }
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 9) != "TV_TRACK_") env_s.emplace_back(*e);
    for (const auto& [k, v] : set) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = temp_path(".out"), err_path = temp_path(".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start boxfollow";
        return r;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_s);
    int wstatus = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            wstatus = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (wstatus != -1 && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    std::size_t start = 0;
    while (start < r.out.size()) {
        const std::size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) {
            r.lines.push_back(r.out.substr(start));
            break;
        }
        r.lines.push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    return r;
}

std::optional<Track> parse_track(const std::string& line) {
    if (line.find(' ') != std::string::npos) return std::nullopt;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!j.is_object() || j.size() != 6) return std::nullopt;
    static const char* keys[] = {"t", "x", "y", "w", "h", "conf"};
    double v[6];
    int i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
        if (it.key() != keys[i] || !it.value().is_number_float()) return std::nullopt;
        v[i] = it.value().get<double>();
    }
    return Track{v[0], v[1], v[2], v[3], v[4], v[5]};
}

double iou(double ax, double ay, double aw, double ah, double bx, double by, double bw, double bh) {
    const double ix = std::max(0.0, std::min(ax + aw, bx + bw) - std::max(ax, bx));
    const double iy = std::max(0.0, std::min(ay + ah, by + bh) - std::max(ay, by));
    const double inter = ix * iy;
    const double uni = aw * ah + bw * bh - inter;
    return uni > 0 ? inter / uni : 0;
}

std::string box_json(double at, double x, double y, double w, double h) {
    nlohmann::json j{{"kind", "box"}, {"at", at}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
    return j.dump();
}

}  // namespace tv::test

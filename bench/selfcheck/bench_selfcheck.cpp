// How much the shell adds to the server's own start. Per round, interleaved:
//   node alone    the bundled node server/bin/tavlo-mcp.mjs studio, from spawn to its ready line
//   self-check    TAVLO_DESKTOP_CHECK=1 tavlo-desktop, whole run (discovery, `node --version`,
//                 start, three probes, stop), with the login shell replaced by a stub that prints
//                 the same PATH at once, so that only the shell's own work is measured
//   login shell   the login-shell query alone (login_path with the real SHELL), reported apart
//   check + login the self-check with the real login shell, for reference
// and, for where the time goes, the self-check's phases run in this process.
// Prints medians side by side and the ratio; the goal is a ratio below 1.15.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot.h"
#include "paths.h"
#include "sidecar.h"
#include "spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Spawn to ready line of the bundled server under Node.js alone.
double node_alone(const fs::path& workspace) {
    auto in = tavlo::make_pipe();
    auto out = tavlo::make_pipe();
    tavlo::SpawnSpec spec;
    // The Node.js the self-check itself finds first: the build's bundled one.
    spec.program =
        (fs::canonical("/proc/self/exe").parent_path() / "../share/tavlo/tools/node/bin/node")
            .lexically_normal()
            .string();
    spec.args = {(fs::path(TAVLO_SERVER_SOURCE) / "bin/tavlo-mcp.mjs").string(), "studio"};
    auto env = tavlo::environment();
    tavlo::set_env(env, "TAVLO_TOKEN_STDIN", "1");
    tavlo::set_env(env, "TAVLO_PORT", "0");
    tavlo::set_env(env, "TAVLO_WORKSPACE", workspace.string());
    spec.env = env;
    spec.cwd = workspace;
    spec.in = in.value().read.get();
    spec.out = out.value().write.get();
    const auto began = Clock::now();
    const auto pid = tavlo::spawn(spec);
    in.value().read.reset();
    out.value().write.reset();
    if (!pid.ok()) {
        std::fprintf(stderr, "cannot start node: %s\n", pid.error().text.c_str());
        std::exit(1);
    }
    tavlo::write_all(in.value().write.get(), std::string(64, 'a') + "\n");
    in.value().write.reset();
    std::string text;
    char buf[4096];
    double took = -1;
    while (took < 0) {
        const long n = tavlo::read_some(out.value().read.get(), buf, sizeof buf, nullptr);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find("Studio at ") != std::string::npos &&
            text.find('\n', text.find("Studio at ")) != std::string::npos) {
            took = ms_since(began);
        }
    }
    ::kill(-pid.value(), SIGKILL);
    tavlo::wait_child(pid.value());
    return took;
}

double self_check(const std::string& shell, bool& passed) {
    auto env = tavlo::environment();
    tavlo::set_env(env, "TAVLO_DESKTOP_CHECK", "1");
    tavlo::set_env(env, "SHELL", shell);
    tavlo::SpawnSpec spec;
    spec.program = TAVLO_DESKTOP_EXE;
    spec.env = env;
    const auto began = Clock::now();
    const auto pid = tavlo::spawn(spec);
    if (!pid.ok()) {
        std::fprintf(stderr, "cannot start tavlo-desktop: %s\n", pid.error().text.c_str());
        std::exit(1);
    }
    const int status = tavlo::wait_child(pid.value());
    const double took = ms_since(began);
    passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return took;
}

struct Phases {
    std::vector<double> login, find, start, probes, stop;
};

// The self-check's steps one by one, in this process, with the stub login shell.
void phases(Phases& p, const fs::path& stub, const fs::path& workspace) {
    const std::string real_shell = tavlo::login_shell();
    ::setenv("SHELL", stub.c_str(), 1);
    auto t = Clock::now();
    const auto dirs = tavlo::login_path();
    p.login.push_back(ms_since(t));
    t = Clock::now();
    const auto node = tavlo::find_node(dirs, std::nullopt);
    p.find.push_back(ms_since(t));
    if (!node.ok()) std::exit(1);
    tavlo::ServerLaunch launch;
    launch.node = node.value();
    launch.server_dir = TAVLO_SERVER_SOURCE;
    launch.path_dirs = dirs;
    launch.workspace = workspace;
    launch.token = std::string(64, 'a');
    const int saved = ::dup(STDERR_FILENO);  // the server's lines are not wanted here
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    t = Clock::now();
    auto s = tavlo::Sidecar::start(launch);
    p.start.push_back(ms_since(t));
    if (!s.ok()) std::exit(1);
    t = Clock::now();
    // A probe that gets no answer would time nothing worth showing.
    const bool answered = tavlo::http_status(s.value()->port, "/", {}).ok() &&
                          tavlo::http_status(s.value()->port, "/api/project",
                                             {{"Authorization", "Bearer " + launch.token}})
                              .ok() &&
                          tavlo::http_status(s.value()->port, "/api/project", {}).ok();
    if (!answered) std::exit(1);
    p.probes.push_back(ms_since(t));
    t = Clock::now();
    s.value()->stop();
    p.stop.push_back(ms_since(t));
    s.value().reset();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(null);
    ::setenv("SHELL", real_shell.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    char pattern[] = "/tmp/bench-selfcheck-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    fs::create_directories(dir / "ws");

    // The stub login shell prints the PATH the real one gives.
    std::string path_line;
    for (const auto& d : tavlo::login_path()) {
        if (!path_line.empty()) path_line += ':';
        path_line += d.string();
    }
    const auto stub = dir / "login-stub";
    {
        std::ofstream s(stub);
        s << "#!/bin/sh\necho '" << path_line << "'\n";
    }
    fs::permissions(stub, fs::perms::owner_all);

    std::vector<double> alone, check, login, check_login;
    Phases p;
    bool all_passed = true;
    node_alone(dir / "ws");  // warm the caches once
    for (int i = 0; i < rounds; ++i) {
        alone.push_back(node_alone(dir / "ws"));
        bool passed = false;
        check.push_back(self_check(stub.string(), passed));
        all_passed = all_passed && passed;
        const auto began = Clock::now();
        tavlo::login_path();
        login.push_back(ms_since(began));
        check_login.push_back(self_check(tavlo::login_shell(), passed));
        all_passed = all_passed && passed;
        phases(p, stub, dir / "ws");
    }
    fs::remove_all(dir);

    const double a = median(alone), c = median(check);
    std::printf("self-check benchmark, %d rounds, medians in milliseconds\n", rounds);
    std::printf("  %-44s %8.1f\n", "node alone: spawn to ready line", a);
    std::printf("  %-44s %8.1f   ratio %.2f (goal < 1.15)\n", "self-check, login shell stubbed", c,
                c / a);
    std::printf("  %-44s %8.1f   (%s)\n", "login-shell query alone", median(login),
                tavlo::login_shell().c_str());
    std::printf("  %-44s %8.1f\n", "self-check with the real login shell", median(check_login));
    std::printf("  phases of the self-check (in-process, stubbed login shell):\n");
    std::printf("    %-42s %8.1f\n", "login shell (stub) and known folders", median(p.login));
    std::printf("    %-42s %8.1f\n", "find_node (one `node --version`)", median(p.find));
    std::printf("    %-42s %8.1f\n", "Sidecar::start (spawn to ready line)", median(p.start));
    std::printf("    %-42s %8.1f\n", "three probes", median(p.probes));
    std::printf("    %-42s %8.1f\n", "stop", median(p.stop));
    if (!all_passed) std::printf("  note: at least one self-check did not pass\n");
    return all_passed ? 0 : 1;
}

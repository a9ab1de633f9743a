// The crash guards and the layers that keep a server from outliving its shell, shown on real
// processes: the test binary's host mode plays the shell.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guards.h"
#include "shell.h"
#include "sidecar.h"
#include "spawn.h"
#include "support.h"

namespace {

using namespace shell_test;

std::string self() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Starts the host in mode and returns it with the group it supervises.
std::pair<Started, pid_t> host(const std::string& mode,
                               const std::map<std::string, std::optional<std::string>>& env = {}) {
    auto h = start({self(), "--host", mode}, env);
    const auto line = read_line(h.out.get(), 20s);
    if (!line || !line->starts_with("group ")) {
        ADD_FAILURE() << "host said: " << line.value_or("nothing");
        return {std::move(h), -1};
    }
    return {std::move(h), std::stoi(line->substr(6))};
}

int reap(Started& h) {
    const int status = tavlo::wait_child(h.pid);
    h.pid = -1;
    return status;
}

TEST(Guards, FatalSignalsTerminateTheGroupAndEndTheShellByTheSameSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        auto [h, group] = host("guard-wait");
        ASSERT_GT(group, 0);
        ::kill(h.pid, sig);
        const int status = reap(h);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << sig << ": " << tavlo::exit_description(status);
        EXPECT_TRUE(wait_group_gone(group, 10s)) << sig;
    }
}

TEST(Guards, CrashesAndTerminateSignalTheGroup) {
    // The group is a plain sleep with no parent-death signal: only the guard can end it.
    for (const std::string mode : {"guard-terminate", "guard-worker", "guard-segv"}) {
        auto [h, group] = host(mode);
        ASSERT_GT(group, 0);
        const int status = reap(h);
        // A sanitizer build reports a SEGV itself and exits instead of re-raising.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
            << mode << ": " << tavlo::exit_description(status);
        EXPECT_TRUE(wait_group_gone(group, 10s)) << mode;
    }
}

TEST(Guards, StopLiveGroupKillsAGroupIgnoringSigtermAfterTheGrace) {
    const auto began = std::chrono::steady_clock::now();
    tavlo::stop_live_group();  // nothing recorded: returns without waiting for any grace
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

    auto out = tavlo::make_pipe();
    ASSERT_TRUE(out.ok()) << out.error().text;
    tavlo::SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    spec.out = out.value().write.get();
    const auto pid = tavlo::spawn(spec);
    out.value().write.reset();
    ASSERT_TRUE(pid.ok()) << pid.error().text;
    const auto ready = read_line(out.value().read.get(), 20s);  // the trap is set
    if (ready != "ready") {
        ::kill(-pid.value(), SIGKILL);
        wait_group_gone(pid.value(), 10s);
    }
    ASSERT_EQ(ready, "ready");
    tavlo::LIVE_GROUP.store(pid.value());
    const auto stop_began = std::chrono::steady_clock::now();
    tavlo::stop_live_group();
    const auto took = std::chrono::steady_clock::now() - stop_began;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 15s);  // it ended, rather than waiting on a group that ignores SIGTERM
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
    EXPECT_TRUE(wait_group_gone(pid.value(), 10s));
}

// A server directory whose script runs the bundled server after starting a child in its group.
fs::path server_with_child(const fs::path& dir) {
    write_file(dir / "bin/tavlo-mcp.mjs",
               "import { spawn } from 'node:child_process';\n"
               "spawn('/bin/sleep', ['60'], { stdio: 'ignore' });\n"
               "const { startStudio } = await import('" +
                   (server_source() / "lib/studio.mjs").string() +
                   "');\n"
                   "await startStudio();\n");
    return dir;
}

TEST(Guards, ASigkilledShellLeavesNoServerBehind) {
    TempDir dir;
    auto [h, group] =
        host("server", {{"TAVLO_NODE", real_node().string()},
                        {"TAVLO_SERVER_DIR", server_with_child(dir.path / "server").string()},
                        {"TAVLO_WORKSPACE", (dir.path / "ws").string()},
                        {"TAVLO_RUNTIME", (dir.path / "rt").string()}});
    ASSERT_GT(group, 0);
    ASSERT_TRUE(tavlo::group_alive(group));
    ::kill(h.pid, SIGKILL);
    reap(h);
    EXPECT_TRUE(wait_group_gone(group, 10s));
}

TEST(Guards, TheServerEndsItsGroupWhenItsParentIsGone) {
    // Started without a parent-death signal, with a stand-in parent: only the server's own watch
    // can notice that the parent went away.
    TempDir dir;
    auto parent = start({"/bin/sleep", "60"}, {});
    tavlo::SpawnSpec spec;
    auto out = tavlo::make_pipe();
    auto in = tavlo::make_pipe();
    spec.program = real_node().string();
    spec.args = {(server_with_child(dir.path / "server") / "bin/tavlo-mcp.mjs").string(), "studio"};
    auto env = tavlo::environment();
    tavlo::set_env(env, "TAVLO_PARENT_PID", std::to_string(parent.pid));
    tavlo::set_env(env, "TAVLO_TOKEN_STDIN", "1");
    tavlo::set_env(env, "TAVLO_PORT", "0");
    tavlo::set_env(env, "TAVLO_WORKSPACE", dir.path.string());
    spec.env = env;
    spec.in = in.value().read.get();
    spec.out = out.value().write.get();
    const auto server = tavlo::spawn(spec);
    ASSERT_TRUE(server.ok()) << server.error().text;
    in.value().read.reset();
    out.value().write.reset();
    tavlo::write_all(in.value().write.get(), "secret\n");
    std::optional<std::string> line;
    while ((line = read_line(out.value().read.get(), 10s)) && !line->starts_with("Studio at ")) {
    }
    ASSERT_TRUE(line) << "no ready line";

    ::kill(parent.pid, SIGKILL);
    tavlo::wait_child(parent.pid);
    parent.pid = -1;
    EXPECT_TRUE(wait_group_gone(server.value(), 10s));
    tavlo::wait_child(server.value());
}

}  // namespace

/*
 * Tests tavlo::boot end to end. Each test runs it against a Shell, a RecordingWindow that keeps
 * every step and navigation, and BootHooks that choose the login PATH and record each granted
 * port. The fixture points HOME, the runtime, the workspace and the server folder into a temporary
 * directory. Fake Node.js scripts stand in for the server where a test needs a fixed output, an
 * exit or a hang. The tests cover a first boot, a reuse and a reboot after a kill, the bundled
 * node with a workspace from the registry, an old node, failing starts and two boots at once.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boot.h"
#include "guards.h"
#include "spawn.h"
#include "support.h"
#include "text.h"

namespace {

using namespace shell_test;
using nlohmann::json;

// The shell hands this token to the server. The tests check it as the Bearer header the server
// accepts and inside studio_url.
const std::string TOKEN = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

// "ok", or the failing step and the error's text.
std::string outcome(const tavlo::Result<void>& status) {
    // Collapses a Result into one string, so a failing ASSERT_EQ prints the failing step and its
    // text.
    return status.ok() ? "ok" : status.error().step + ": " + status.error().text;
}

// Builds a step in the shape RecordingWindow::steps() records, with id, label and detail.
json step_of(const std::string& id, const std::string& label, const std::string& detail) {
    return json{{"id", id}, {"label", label}, {"detail", detail}};
}

// granted is guarded by granted_lock because TwoBootsAtOnceStartOneServer calls grant_studio from
// two threads.
struct BootFixture : testing::Test {
    TempDir dir;
    tavlo::Shell shell{TOKEN};
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::mutex granted_lock;
    std::vector<std::uint16_t> granted;
    tavlo::BootHooks hooks;

    // The failure test calls SetUp again for each case, so it must survive a rerun. The symlink
    // check keeps create_symlink from failing on a link that is already there.
    void SetUp() override {
        set_env("HOME", (dir.path / "home").string());
        set_env("TAVLO_RUNTIME", (dir.path / "rt").string());
        set_env("TAVLO_WORKSPACE", (dir.path / "ws").string());
        set_env("TAVLO_SERVER_DIR", server_source().string());
        ::unsetenv("TAVLO_NODE");
        ::unsetenv("TAVLO_BIN");
        // The login PATH is one folder of the test's own holding a link to the machine's Node.js,
        // so which node is found does not depend on the machine.
        const auto node_dir = dir.path / "nodebin";
        if (!fs::is_symlink(node_dir / "node")) {
            fs::create_directories(node_dir);
            fs::create_symlink(real_node(), node_dir / "node");
        }
        // The "Looking for Node" detail counts one folder more than this list holds: one folder
        // gives "2 folders on PATH", and 24 give "25".
        hooks.start.login_path = [node_dir] { return std::vector<fs::path>{node_dir}; };
        // Records each port the boot grants and reports success with an empty Result.
        hooks.grant_studio = [this](std::uint16_t port) -> tavlo::Result<void> {
            std::lock_guard l(granted_lock);
            granted.push_back(port);
            return {};
        };
        // Error navigations are built on this URL, as the kill step in the first test shows.
        shell.boot_url = "tavlo://localhost/index.html";
    }

    // Stops any server a test left running, so none outlives it.
    void TearDown() override { shell.stop(); }

    // A fake Node.js in its own folder, put on the search path; body is the server.
    void use_fake_node(const std::string& body, const std::string& version = "v22.3.0") {
        // The script's body decides what the fake server prints and whether it exits or hangs. The
        // login path is replaced so this node is the one found.
        write_fake_node(dir.path / "fakebin/node", version, body);
        hooks.start.login_path = [d = dir.path / "fakebin"] {
            return std::vector<fs::path>{d, "/usr/bin", "/bin"};
        };
    }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        // Keeps only each step's id, for counting kinds of steps.
        for (const auto& s : window->steps()) out.push_back(s["id"]);
        return out;
    }
};

TEST_F(BootFixture, BootsTheBundledServerReusesItAndBootsAgainAfterItDied) {
    ASSERT_EQ(outcome(tavlo::boot(shell, window, hooks)), "ok");
    const auto steps = window->steps();
    // The minimum covers shell, node, found, server, at least one log line, ready and studio.
    ASSERT_GE(steps.size(), 7u);
    const auto ws = (dir.path / "ws").string();
    EXPECT_EQ(steps[0], step_of("shell", "Reading your shell's PATH", ""));
    EXPECT_EQ(steps[1], step_of("node", "Looking for Node 20+", "2 folders on PATH"));
    EXPECT_EQ(steps[2]["label"], "Found Node");
    EXPECT_TRUE(steps[2]["detail"].get<std::string>().ends_with(
        " \xC2\xB7 " + (dir.path / "nodebin/node").string()))
        << steps[2];
    EXPECT_EQ(steps[3], step_of("server", "Starting the Tavlo server", ws));
    const std::uint16_t port = shell.port.load();
    ASSERT_NE(port, 0);
    // With the bundled server the preview port equals the Studio port. A separate one appears only
    // when announced, as in the next test.
    EXPECT_EQ(shell.preview_port.load(), port);
    EXPECT_EQ(steps[steps.size() - 2],
              step_of("ready", "Server ready", "127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(steps.back(), step_of("studio", "Opening the Studio", ""));
    std::vector<std::string> logs;
    // Everything between the server step and the last two steps is a log line.
    for (std::size_t i = 4; i < steps.size() - 2; ++i) {
        EXPECT_EQ(steps[i]["id"], "log");
        logs.push_back(steps[i]["detail"]);
    }
    // The prefix is stripped even when repeated: "[tavlo] [tavlo] hello" becomes "hello" in the
    // next test.
    EXPECT_EQ(logs.front(), "workspace " + ws);  // "[tavlo] " removed
    EXPECT_TRUE(
        logs.back().starts_with("Studio at http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(window->navigations_now(), std::vector<std::string>{tavlo::studio_url(port, TOKEN)});
    EXPECT_EQ(granted, std::vector<std::uint16_t>{port});
    // The server got the token.
    EXPECT_EQ(
        tavlo::http_status(port, "/api/project", {{"Authorization", "Bearer " + TOKEN}}).value(),
        200);

    // Running: straight back to the Studio, no steps.
    ASSERT_EQ(outcome(tavlo::boot(shell, window, hooks)), "ok");
    // A boot while the server runs adds no steps. It only navigates again and grants the port
    // again.
    EXPECT_EQ(window->steps().size(), steps.size());
    EXPECT_EQ(window->navigations_now().size(), 2u);
    EXPECT_EQ(window->navigations_now().back(), tavlo::studio_url(port, TOKEN));
    EXPECT_EQ(granted.size(), 2u);

    // Killed from outside: the watcher returns to the boot screen; the next boot starts afresh.
    const pid_t first = shell.sidecar->pid;
    ::kill(first, SIGKILL);
    // Three navigations means the two Studio ones plus the watcher's error page after the kill.
    ASSERT_TRUE(window->wait_navigations(3, 10s));
    // The percent-encoded fragment reads "The Tavlo server stopped (signal: 9 (SIGKILL)).", then a
    // blank line. This is the same form as the exit-status message in the failure cases.
    EXPECT_TRUE(window->navigations_now()[2].starts_with(
        "tavlo://localhost/"
        "index.html#error=The%20Tavlo%20server%20stopped%20%"
        "28signal%3A%209%20%28SIGKILL%29%29.%0A%0A"))
        << window->navigations_now()[2];
    ASSERT_EQ(outcome(tavlo::boot(shell, window, hooks)), "ok");
    // After the death a boot replays the full step sequence, so the count exactly doubles.
    EXPECT_EQ(window->steps().size(), 2 * steps.size());
    ASSERT_NE(shell.sidecar, nullptr);
    EXPECT_NE(shell.sidecar->pid, first);
    EXPECT_EQ(window->navigations_now().back(), tavlo::studio_url(shell.port.load(), TOKEN));

    const pid_t second = shell.sidecar->pid;
    shell.stop();
    EXPECT_EQ(shell.sidecar, nullptr);
    // stop() must end the whole process group, not just the sidecar's pid.
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
    EXPECT_FALSE(tavlo::group_alive(second));
}

// Checks three things: the node under resources is preferred ("the app's own"), the server comes
// from resources, and the workspace comes from the registry file when TAVLO_WORKSPACE is unset.
TEST_F(BootFixture, BundledNodeRegistryWorkspaceAndTheBootScreensLogLines) {
    const auto res = dir.path / "res";
    std::string long_line;
    // Each repeat is 2 bytes, so the line is 600 bytes. Log lines are cut to 480 bytes, which is
    // 240 whole repeats.
    for (int i = 0; i < 300; ++i) long_line += "\xC3\xA9";
    write_fake_node(res / "tools/node/bin/node", "v22.3.0",
                    "echo '[tavlo] [tavlo] hello'\necho '" + long_line +
                        "'\necho 'Studio at http://127.0.0.1:4810/ \xC2\xB7 preview "
                        "http://127.0.0.1:4811/preview.html'\n"
                        "exec sleep 30");
    // An empty script is enough, since the fake node never reads it.
    write_file(res / "server/bin/tavlo-mcp.mjs", "");
    ::unsetenv("TAVLO_SERVER_DIR");
    ::unsetenv("TAVLO_WORKSPACE");
    const auto project = dir.path / "project";
    fs::create_directories(project);
    set_env("TAVLO_HOME", (dir.path / "registry").string());
    write_file(dir.path / "registry/projects/p.json",
               R"({"workspace":")" + project.string() + R"("})");
    hooks.resources = res;

    ASSERT_EQ(outcome(tavlo::boot(shell, window, hooks)), "ok");
    const auto steps = window->steps();
    const auto node = (res / "tools/node/bin/node").string();
    const std::vector<json> want = {
        step_of("shell", "Reading your shell's PATH", ""),
        step_of("node", "Looking for Node 20+", "the app's own"),
        step_of("node", "Found Node", "v22.3.0 \xC2\xB7 " + node),
        step_of("server", "Starting the Tavlo server", project.string()),
        step_of("log", "", "hello"),
        step_of("log", "", long_line.substr(0, 480)),
        step_of(
            "log", "",
            "Studio at http://127.0.0.1:4810/ \xC2\xB7 preview http://127.0.0.1:4811/preview.html"),
        step_of("ready", "Server ready",
                "127.0.0.1:4810"),  // the announced port, not the suggested one
        step_of("studio", "Opening the Studio", ""),
    };
    EXPECT_EQ(steps, want);
    EXPECT_EQ(shell.port.load(), 4810);
    EXPECT_EQ(shell.preview_port.load(), 4811);
    EXPECT_EQ(window->navigations_now(), std::vector<std::string>{tavlo::studio_url(4810, TOKEN)});
}

TEST_F(BootFixture, OnlyAnOldNodeRejectsWithKindNode) {
    write_fake_node(dir.path / "old/node", "v18.19.0", "exit 1");
    hooks.start.login_path = [this] {
        std::vector<fs::path> dirs{dir.path / "old"};
        // The old node's folder plus 23 missing folders make 24 entries.
        for (int i = 1; i < 24; ++i) dirs.push_back(dir.path / ("none" + std::to_string(i)));
        return dirs;
    };
    const auto e = tavlo::boot(shell, window, hooks);
    ASSERT_FALSE(e.ok());
    // Comparing dumps of ordered_json checks the key order, kind before message, as well as the
    // values.
    EXPECT_EQ(tavlo::boot_rejection(e.error()).dump(),
              nlohmann::ordered_json({{"kind", "node"},
                                      {"message", "Node 20+ is needed; found only v18.19.0 at " +
                                                      (dir.path / "old/node").string() + "."}})
                  .dump());
    // Steps stop after the search, and no navigation happens.
    EXPECT_EQ(window->steps(),
              (std::vector<json>{step_of("shell", "Reading your shell's PATH", ""),
                                 step_of("node", "Looking for Node 20+", "25 folders on PATH")}));
    EXPECT_TRUE(window->navigations_now().empty());
}

TEST_F(BootFixture, FailuresRejectWithKindServerAndLeaveNoServer) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string message;
    };
    // Each case reruns SetUp first, which restores the env and hooks before the case changes them.
    // The window is shared, so navigations are checked once for all cases.
    const Case cases[] = {
        {"no server", [] { set_env("TAVLO_SERVER_DIR", "/nonexistent"); },
         "TAVLO_SERVER_DIR /nonexistent has no bin/tavlo-mcp.mjs"},
        {"empty workspace", [] { set_env("TAVLO_WORKSPACE", ""); },
         "Couldn't create : No such file or directory"},
        {"exit", [this] { use_fake_node("echo oops\nexit 2"); },
         "The Tavlo server stopped (exit status: 2).\n\noops"},
        {"timeout",
         [this] {
             use_fake_node("exec sleep 30");
             // A 1 s limit keeps the hang short, and the message reports that limit.
             hooks.start.ready_within = std::chrono::seconds(1);
         },
         "The Tavlo server didn't start within 1 s."},
        {"port 0", [this] { use_fake_node("echo 'Studio at http://127.0.0.1:0/'\nexec sleep 30"); },
         "The Tavlo server reported no port (http://127.0.0.1:0/)."},
        {"grant",
         [this] {
             // A nonzero announced port gets past the port check, so the failure comes from the
             // grant hook. Its text becomes a "server" rejection.
             use_fake_node("echo 'Studio at http://127.0.0.1:7/'\nexec sleep 30");
             hooks.grant_studio = [](std::uint16_t) {
                 return tavlo::Result<void>(tavlo::Error{"grant", "the capability was refused"});
             };
         },
         "the capability was refused"},
    };
    for (const auto& c : cases) {
        SetUp();
        c.setup();
        const auto e = tavlo::boot(shell, window, hooks);
        ASSERT_FALSE(e.ok()) << c.name;
        EXPECT_EQ(tavlo::boot_rejection(e.error()).dump(),
                  nlohmann::ordered_json({{"kind", "server"}, {"message", c.message}}).dump())
            << c.name;
        EXPECT_EQ(shell.sidecar, nullptr) << c.name;
        EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0) << c.name;
        // No exited child is left unreaped by the failed boot.
        EXPECT_TRUE(reap_children().empty()) << c.name;
    }
    EXPECT_TRUE(window->navigations_now().empty());
}

TEST_F(BootFixture, TwoBootsAtOnceStartOneServer) {
    use_fake_node("echo 'Studio at http://127.0.0.1:4820/'\nexec sleep 30");
    std::string a, b;
    // Both threads share one shell and window.
    std::thread t1([&] { a = outcome(tavlo::boot(shell, window, hooks)); });
    std::thread t2([&] { b = outcome(tavlo::boot(shell, window, hooks)); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, "ok");
    EXPECT_EQ(b, "ok");
    const auto got = ids();
    // Only one boot runs the steps. The other still succeeds, navigates and is granted the same
    // port.
    EXPECT_EQ(std::count(got.begin(), got.end(), "studio"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "shell"), 1);
    EXPECT_EQ(window->navigations_now(),
              std::vector<std::string>(2, tavlo::studio_url(4820, TOKEN)));
    EXPECT_EQ(granted, std::vector<std::uint16_t>(2, 4820));
}

}  // namespace

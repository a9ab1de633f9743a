/*
 * Exercises the sidecar launcher by handing it small /bin/sh scripts in place of Node.js, then
 * checking what the started server received: the token on stdin, its arguments, working directory,
 * environment and open descriptors. It also checks which output lines reached on_log and the error
 * texts when a start fails or times out. Stop and destruction are checked to end the whole process
 * group, with a SIGKILL after a grace period when SIGTERM is ignored, and LIVE_GROUP is checked to
 * follow the running group. Later tests cover the watcher that returns the window to the boot
 * screen, token redaction in forwarded output, and http_status against a one-shot fake HTTP
 * server.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "boot.h"
#include "guards.h"
#include "shell.h"
#include "sidecar.h"
#include "support.h"
#include "text.h"

namespace {

using namespace shell_test;
using Clock = std::chrono::steady_clock;

// 64 characters long. The flood test looks for its first 16 and last 16 characters as well as the
// whole, so a token split across a read boundary is still caught.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Fake servers are /bin/sh scripts given to the sidecar as its "node"; they ignore the script
// argument and act out one behaviour.
struct SidecarFixture : testing::Test {
    TempDir dir;

    // Writes body as an executable script at nodebin/<name> and points a ServerLaunch at it, with
    // the workspace and server directory inside the temp dir. Tests then override single fields.
    tavlo::ServerLaunch launch(const std::string& body, const std::string& name = "node") {
        const auto node = dir.path / "nodebin" / name;
        write_file(node, "#!/bin/sh\n" + body + "\n", true);
        tavlo::ServerLaunch l;
        l.node = {node, "v22.0.0"};
        l.server_dir = dir.path / "server";
        l.workspace = dir.path / "ws";
        l.token = TOKEN;
        l.path_dirs = {"/usr/bin", "/bin"};
        return l;
    }

    // The sidecar's last output lines as the messages show them.
    static std::string joined(int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i) {
            if (i > from) s += '\n';
            s += "line ";
            s += std::to_string(i);
        }
        return s;
    }
};

TEST_F(SidecarFixture, StartsWithTheContractAndReportsTheReadyLine) {
    // An inherited descriptor the server must not get.
    const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 77);
    ASSERT_EQ(leaked, 77);
    // Set in this process so the report can show it is not passed on to the server.
    set_env("TAVLO_TOKEN", "must-not-pass");
    const auto report = dir.path / "report";
    // The script reads the first stdin line as the token and writes the report. It then prints a
    // line before the ready line and two lines after it. The second "Studio at" line must change
    // neither url nor on_log.
    auto l = launch(
        "read token\n"
        "{ echo \"token=$token\"; echo \"args=$*\"; echo \"cwd=$(pwd)\"; env | grep -E "
        "'^(PATH|TAVLO_[A-Z_]+)=' | sort;"
        "  echo \"fds=$(cd /proc/$$/fd && for f in *; do echo \"$f:$(readlink $f)\"; done | tr "
        "'\\n' ' ')\"; } > " +
        report.string() +
        "\n"
        "echo '[tavlo] booting'\n"
        "echo 'Studio at http://127.0.0.1:4810/ \xC2\xB7 preview "
        "http://127.0.0.1:4811/preview.html'\n"
        "echo 'after ready'\n"
        "echo 'Studio at http://127.0.0.1:9999/'\n"
        "exec sleep 30");
    l.workspace = dir.path / "deep/ws";
    // nodebin sits in the middle and has a trailing slash. The expected PATH below lists it first,
    // once, and without the slash.
    l.path_dirs = {"/usr/bin", dir.path / "nodebin/", "/bin"};
    l.tools = dir.path / "tools";
    l.runtime = dir.path / "runtime";
    std::vector<std::string> logged;
    std::mutex logged_lock;
    l.on_log = [&](const std::string& line) {
        std::lock_guard g(logged_lock);
        logged.push_back(line);
    };

    // Closing the copy only after start means it was open while the server was spawned.
    auto started = tavlo::Sidecar::start(l);
    ::close(leaked);
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto& s = *started.value();
    EXPECT_EQ(s.url, "http://127.0.0.1:4810/");
    EXPECT_EQ(s.port, 4810);
    EXPECT_EQ(s.preview_port, 4811);
    // The server leads its own process group (pgid equals pid), and LIVE_GROUP records that group
    // while it runs.
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), s.pid);
    EXPECT_EQ(::getpgid(s.pid), s.pid);
    EXPECT_EQ(s.exited(), std::nullopt);

    const auto seen = read_file(report);
    const auto ws = (dir.path / "deep/ws").string();
    for (const std::string& want : std::vector<std::string>{
             "token=" + TOKEN + "\n",
             "args=" + (dir.path / "server/bin/tavlo-mcp.mjs").string() + " studio\n",
             "cwd=" + ws + "\n",
             "PATH=" + (dir.path / "nodebin").string() + ":/usr/bin:/bin\n",
             std::string("TAVLO_AGENTS=1\n"),
             "TAVLO_BIN=" + (dir.path / "tools").string() + "\n",
             "TAVLO_PARENT_PID=" + std::to_string(::getpid()) + "\n",
             "TAVLO_RUNTIME=" + (dir.path / "runtime").string() + "\n",
             "TAVLO_TOKEN_STDIN=1\n",
             "TAVLO_WORKSPACE=" + ws + "\n",
         }) {
        EXPECT_NE(seen.find(want), std::string::npos) << want << " not in\n" << seen;
    }
    EXPECT_EQ(seen.find("TAVLO_TOKEN="), std::string::npos);
    // Only the pipes (and what sh opens itself): neither the leaked descriptor nor any other.
    EXPECT_EQ(seen.find(" 77:"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("/dev/null"), std::string::npos) << seen;
    // The listing begins with descriptor 0 as a pipe, which is how the token arrives.
    EXPECT_NE(seen.find("fds=0:pipe:"), std::string::npos) << seen;
    const auto port_at = seen.find("TAVLO_PORT=");
    ASSERT_NE(port_at, std::string::npos);
    // 11 is the length of "TAVLO_PORT=". The value up to the line feed must parse as a 16-bit
    // port.
    EXPECT_TRUE(
        tavlo::parse_u16(seen.substr(port_at + 11, seen.find('\n', port_at) - port_at - 11)));

    std::this_thread::sleep_for(200ms);  // lines after the ready line must not reach on_log
    {
        std::lock_guard g(logged_lock);
        // Only the output up to and including the ready line is forwarded.
        EXPECT_EQ(logged, (std::vector<std::string>{"[tavlo] booting",
                                                    "Studio at http://127.0.0.1:4810/ \xC2\xB7 "
                                                    "preview http://127.0.0.1:4811/preview.html"}));
    }

    s.stop();
    // stop signals the group with SIGTERM; the exec'd sleep dies of it, and exited describes that
    // signal.
    EXPECT_EQ(s.exited(), "signal: 15 (SIGTERM)");
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
    EXPECT_FALSE(tavlo::group_alive(s.pid));
    s.stop();  // a second stop does nothing
    EXPECT_EQ(s.exited(), "signal: 15 (SIGTERM)");
}

// An https URL with a path is accepted as the url. With no "preview" part, preview_port stays 0.
TEST_F(SidecarFixture, ReadyLineWithoutPreviewGivesPreviewPortZero) {
    auto started =
        tavlo::Sidecar::start(launch("echo 'Studio at https://127.0.0.1:4810/app'\nexec sleep 30"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    EXPECT_EQ(started.value()->url, "https://127.0.0.1:4810/app");
    EXPECT_EQ(started.value()->preview_port, 0);
}

TEST_F(SidecarFixture, ExitBeforeTheReadyLineQuotesTheLastLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"echo one\necho two\necho three\nexit 1",
         "The Tavlo server stopped (exit status: 1).\n\none\ntwo\nthree"},
        {"i=1; while [ $i -le 25 ]; do echo \"line $i\"; i=$((i+1)); done; exit 3",
         "The Tavlo server stopped (exit status: 3).\n\n" + joined(20, 25)},
        {"kill -9 $$", "The Tavlo server stopped (signal: 9 (SIGKILL))."},
    };
    for (const auto& [body, message] : cases) {
        const auto started = tavlo::Sidecar::start(launch(body));
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text, message);
        EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
    }
}

TEST_F(SidecarFixture, TailKeepsTheLast20Lines) {
    tavlo::Tail tail;
    for (int i = 1; i <= 25; ++i) tavlo::remember(tail, "line " + std::to_string(i));
    ASSERT_EQ(tail.lines.size(), 20u);
    EXPECT_EQ(tail.lines.front(), "line 6");
    EXPECT_EQ(tail.lines.back(), "line 25");
}

TEST_F(SidecarFixture, NoReadyLineInTimeStopsTheServer) {
    // HOME is redirected so that a workspace under $HOME/Documents triggers the extra permission
    // hint in the second case.
    set_env("HOME", (dir.path / "home").string());
    const auto documents = dir.path / "home/Documents/ws";
    struct Case {
        std::string body;
        fs::path workspace;
        std::string message;
    };
    const Case cases[] = {
        {"echo waiting\nexec sleep 30", dir.path / "ws",
         "The Tavlo server didn't start within 1 s.\n\nwaiting"},
        {"echo waiting\nexec sleep 30", documents,
         "The Tavlo server didn't start within 1 s. macOS may be asking whether Tavlo can read " +
             documents.string() + ": allow it, then Retry.\n\nwaiting"},
        // Closes its output at once and never says anything: still bounded by the limit.
        {"exec >&- 2>&-\nexec sleep 30", dir.path / "ws",
         "The Tavlo server didn't start within 1 s."},
    };
    for (const auto& c : cases) {
        auto l = launch(c.body);
        l.workspace = c.workspace;
        l.ready_within = std::chrono::seconds(1);
        const auto began = Clock::now();
        const auto started = tavlo::Sidecar::start(l);
        // Ended by the limit, not by the server's 30 s sleep.
        EXPECT_LT(Clock::now() - began, 15s);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text, c.message);
        EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
    }
}

// Each case fails before the server runs. The first two fail when the program is spawned (missing
// file, no execute bit). The next two fail when the workspace is created (its parent is a regular
// file; the path is empty). The last is refused because ':' would split the PATH entry.
TEST_F(SidecarFixture, StartFailures) {
    write_file(dir.path / "file", "");
    auto missing = launch("");
    missing.node.path = dir.path / "no/node";
    auto not_executable = launch("", "node-without-x");
    fs::permissions(not_executable.node.path, fs::perms::owner_read | fs::perms::owner_write);
    auto under_file = launch("");
    under_file.workspace = dir.path / "file/ws";
    auto empty_ws = launch("");
    empty_ws.workspace = "";
    auto colon = launch("");
    colon.path_dirs = {"/usr/bin", "/opt/a:b"};
    const std::pair<tavlo::ServerLaunch, std::string> cases[] = {
        {missing,
         "Couldn't start " + (dir.path / "no/node").string() + ": No such file or directory"},
        {not_executable,
         "Couldn't start " + not_executable.node.path.string() + ": Permission denied"},
        {under_file, "Couldn't create " + (dir.path / "file/ws").string() + ": Not a directory"},
        {empty_ws, "Couldn't create : No such file or directory"},
        {colon, "path segment contains separator `:`"},
    };
    for (const auto& [l, message] : cases) {
        const auto started = tavlo::Sidecar::start(l);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text, message);
    }
    // No failed start leaves a group recorded.
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
}

// trap '' TERM makes the server ignore SIGTERM. The ready line only needs to be printed; nothing
// listens on port 1.
TEST_F(SidecarFixture, AGroupIgnoringSigtermIsKilledAfterTheGrace) {
    auto started = tavlo::Sidecar::start(
        launch("trap '' TERM\necho 'Studio at http://127.0.0.1:1/'\nwhile :; do sleep 1; done"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto& s = *started.value();
    const auto began = Clock::now();
    s.stop();
    const auto took = Clock::now() - began;
    // At least about 3 s: the grace period before SIGKILL.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 15s);  // it ended, rather than waiting on a server that ignores SIGTERM
    EXPECT_EQ(s.exited(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(tavlo::group_alive(s.pid));
}

// A background child ignores SIGTERM while the leader exits on it. The marker file makes sure the
// child has set its trap before the ready line, so destruction must outlast the leader and wait
// out the grace for the child.
TEST_F(SidecarFixture, DestroyingWaitsForAChildLeftInTheGroup) {
    const auto mark = (dir.path / "child-ready").string();
    auto started = tavlo::Sidecar::start(launch(
        "sh -c \"trap '' TERM; touch " + mark +
        "; while :; do sleep 1; done\" &\n"
        "while [ ! -e " +
        mark +
        " ]; do sleep 0.01; done\n"
        "trap 'exit 0' TERM\necho 'Studio at http://127.0.0.1:1/'\nwhile :; do sleep 1; done"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    const pid_t group = started.value()->pid;
    const auto began = Clock::now();
    started.value().reset();
    EXPECT_GE(Clock::now() - began, 2900ms);
    // wait_group_gone reaps the orphaned child, which reaches this process as a subreaper.
    EXPECT_TRUE(wait_group_gone(group, 10s));
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
}

// The sidecar's output shows up on this process's stderr, which is captured here. The 65526 y's
// plus the token's first 10 characters fill exactly 65536 bytes, so the 64 KiB cut falls inside
// the token.
TEST_F(SidecarFixture, FloodsGiantLinesAndTheTokenNeverReachTheShellsOutput) {
    testing::internal::CaptureStderr();
    auto started = tavlo::Sidecar::start(
        launch("read t\necho \"my token is $t\"\necho \"$t\" >&2\n"
               "yes 'flood line' | head -n 100000\n"
               "head -c 300000 /dev/zero | tr '\\0' x\necho\n"
               // A token right across the 64 KiB cut, on both streams.
               "{ head -c 65526 /dev/zero | tr '\\0' y; echo \"$t end\"; }\n"
               "{ head -c 65526 /dev/zero | tr '\\0' y; echo \"$t end\"; } >&2\n"
               "echo 'Studio at http://127.0.0.1:2/'\nexec sleep 30"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    started.value()->stop();
    // Read after stop, while the Sidecar still exists.
    const auto tail = started.value()->tail_text();
    started.value().reset();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("my token is [token]\n"), std::string::npos);
    EXPECT_EQ(err.find(TOKEN), std::string::npos);
    EXPECT_EQ(err.find(TOKEN.substr(0, 16)), std::string::npos);
    EXPECT_EQ(err.find(TOKEN.substr(48)), std::string::npos);
    EXPECT_EQ(tail.find(TOKEN.substr(0, 16)), std::string::npos);
    EXPECT_NE(err.find("[token] end\n"), std::string::npos);
    EXPECT_NE(err.find("flood line\n"), std::string::npos);
    // 300000 bytes without a line feed arrive as pieces of at most 64 KiB.
    EXPECT_NE(tail.find("\n" + std::string(300000 - 4 * 65536, 'x') + "\nyyy"), std::string::npos);
}

// back_to_boot_screen navigates to boot_url with its fragment replaced by #error= and the encoded
// message. The message quotes the tail, including the ready line.
TEST_F(SidecarFixture, WatcherSendsTheWindowBackWhenTheServerDies) {
    tavlo::Shell shell(TOKEN);
    shell.boot_url = "tavlo://localhost/index.html#reload=1";
    auto window = std::make_shared<RecordingWindow>();
    testing::internal::CaptureStderr();
    auto started = tavlo::Sidecar::start(
        launch("echo 'last words'\necho 'Studio at http://127.0.0.1:3/'\nexec sleep 30"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto& s = *started.value();
    s.watch(tavlo::back_to_boot_screen(shell, window));
    ::kill(s.pid, SIGKILL);
    ASSERT_TRUE(window->wait_navigations(1, 10s));
    const std::string message =
        "The Tavlo server stopped (signal: 9 (SIGKILL)).\n\nlast words\nStudio at "
        "http://127.0.0.1:3/";
    EXPECT_EQ(window->navigations_now().front(),
              "tavlo://localhost/index.html#error=" + tavlo::encode_component(message));
    // The watcher writes its line before it navigates.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[desktop] " + message + "\n"),
              std::string::npos);
    // The watcher leaves LIVE_GROUP and the exit for the next boot to find.
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), s.pid);
    EXPECT_EQ(s.exited(), "signal: 9 (SIGKILL)");
    s.stop();
    EXPECT_EQ(tavlo::LIVE_GROUP.load(), 0);
    EXPECT_EQ(window->navigations_now().size(), 1u);
}

// The first half kills the server after stop, which must not navigate. The second half uses a
// Shell without a boot_url, so the watcher has nowhere to go even when the server dies.
TEST_F(SidecarFixture, WatcherIsQuietAfterAStopAndWithoutABootScreen) {
    tavlo::Shell shell(TOKEN);
    shell.boot_url = "tavlo://localhost/index.html";
    auto window = std::make_shared<RecordingWindow>();
    auto started =
        tavlo::Sidecar::start(launch("echo 'Studio at http://127.0.0.1:3/'\nexec sleep 30"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    started.value()->watch(tavlo::back_to_boot_screen(shell, window));
    started.value()->stop();
    EXPECT_FALSE(window->wait_navigations(1, 800ms));

    tavlo::Shell no_url(TOKEN);
    started = tavlo::Sidecar::start(launch("echo 'Studio at http://127.0.0.1:3/'\nexec sleep 30"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    started.value()->watch(tavlo::back_to_boot_screen(no_url, window));
    ::kill(started.value()->pid, SIGKILL);
    EXPECT_FALSE(window->wait_navigations(1, 1200ms));
}

// A leading '+' on the code is accepted. A missing code, a code above 65535, and an empty reply
// are rejected and quoted with escapes. Each case also checks the exact request bytes sent.
TEST(HttpStatus, ReadsTheStatusCodeOfTheFirstLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "401"},
        {"HTTP/1.0 +200 OK\r\n", "200"},
        {"HTTP/1.1\r\n", "not an HTTP response: \"HTTP/1.1\\r\\n\""},
        {"HTTP/1.1 70000 Big\r\n", "not an HTTP response: \"HTTP/1.1 70000 Big\\r\\n\""},
        {"", "not an HTTP response: \"\""},
    };
    for (const auto& [reply, want] : cases) {
        FakeHttp server(reply);
        const auto got =
            tavlo::http_status(server.port, "/api/project", {{"Authorization", "Bearer t"}});
        EXPECT_EQ(got.ok() ? std::to_string(got.value()) : got.error().text, want);
        EXPECT_EQ(server.request(),
                  "GET /api/project HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                      "\r\nConnection: close\r\nAuthorization: Bearer t\r\n\r\n");
    }
}

// Once the block ends the fake's listener is closed, so a new connection to its port is refused.
TEST(HttpStatus, NothingListeningGivesTheConnectionError) {
    std::uint16_t port;
    {
        FakeHttp closed("");
        port = closed.port;
        (void)tavlo::http_status(port, "/", {});
    }
    const auto got = tavlo::http_status(port, "/", {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "Connection refused");
}

}  // namespace

// The self-check as a user runs it: the real tavlo-desktop binary, its output and exit code.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "shell.h"
#include "spawn.h"
#include "support.h"

namespace {

using namespace shell_test;

const std::string ARROW = "\xE2\x86\x92";

struct CheckFixture : testing::Test {
    TempDir dir;
    std::map<std::string, std::optional<std::string>> env;

    void SetUp() override {
        // A quick login shell and a home of our own, so the user's profile plays no part. Its
        // PATH starts with a folder of ours holding a link to the machine's Node.js: that is the
        // node the check must find, whatever else the machine has.
        fs::create_directories(dir.path / "nodebin");
        fs::create_symlink(real_node(), dir.path / "nodebin/node");
        write_file(dir.path / "login",
                   "#!/bin/sh\necho " + (dir.path / "nodebin").string() + ":/usr/bin:/bin\n", true);
        env = {{"TAVLO_DESKTOP_CHECK", "1"},
               {"SHELL", (dir.path / "login").string()},
               {"HOME", (dir.path / "home").string()},
               {"TAVLO_RUNTIME", (dir.path / "rt").string()},
               {"TMPDIR", dir.path.string()},
               {"TAVLO_WORKSPACE", std::nullopt},
               {"TAVLO_SERVER_DIR", std::nullopt},
               {"TAVLO_NODE", std::nullopt},
               // The build tree's own Node.js (share/tavlo/tools) would be found first; a tools
               // folder without one leaves the search to the PATH.
               {"TAVLO_BIN", (dir.path / "no-tools").string()}};
    }

    shell_test::Run check(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{desktop_exe().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env);
    }

    // A server folder whose script answers every request with 200, or prints its ready line and
    // exits at once.
    fs::path fake_server(const std::string& script) {
        write_file(dir.path / "fake/bin/tavlo-mcp.mjs", script);
        return dir.path / "fake";
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

int exit_code(const shell_test::Run& r) {
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Whether text holds a run of 64 lower-case hexadecimal digits, the form of a token.
bool holds_token(const std::string& text) {
    std::size_t run = 0;
    for (char c : text) {
        run = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
        if (run >= 64) return true;
    }
    return false;
}

bool is_studio_address(const std::string& line) {
    const std::string head = "http://127.0.0.1:";
    if (!line.starts_with(head) || !line.ends_with("/")) return false;
    const auto port = line.substr(head.size(), line.size() - head.size() - 1);
    return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(CheckFixture, PassesWithTheBundledServerAndCleansUp) {
    const auto r = check();
    EXPECT_EQ(exit_code(r), 0) << r.out << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_TRUE(is_studio_address(out[0])) << out[0];
    EXPECT_EQ(out[1], "check: ok   GET / " + ARROW + " 200: 200");
    EXPECT_EQ(out[2], "check: ok   GET /api/project with the token " + ARROW + " 200: 200");
    EXPECT_EQ(out[3], "check: ok   GET /api/project without the token " + ARROW + " 401: 401");
    EXPECT_EQ(out[4], "check: ok   server stopped");
    EXPECT_EQ(out[5], "check: passed");
    const auto said = r.err.find("[desktop] node v");
    ASSERT_NE(said, std::string::npos) << r.err;
    const auto line = r.err.substr(said, r.err.find('\n', said) - said);
    EXPECT_NE(line.find(" (" + (dir.path / "nodebin/node").string() + "), server "),
              std::string::npos)
        << line;
    EXPECT_NE(
        line.find("/share/tavlo/server, workspace " + dir.path.string() + "/tavlo-desktop-check-"),
        std::string::npos)
        << line;
    // No token anywhere in what the shell wrote.
    EXPECT_FALSE(holds_token(r.out + r.err)) << r.out << r.err;
    // The temporary workspace is gone.
    for (const auto& e : fs::directory_iterator(dir.path)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("tavlo-desktop-check-")) << e.path();
    }
}

TEST_F(CheckFixture, LeavesAGivenWorkspaceInPlace) {
    const auto ws = dir.path / "mine";
    write_file(ws / "keep.txt", "keep");
    env["TAVLO_WORKSPACE"] = ws.string();
    const auto r = check();
    EXPECT_EQ(exit_code(r), 0) << r.out << r.err;
    EXPECT_EQ(read_file(ws / "keep.txt"), "keep");
}

TEST_F(CheckFixture, AServerThatIgnoresTheTokenFailsOnlyTheStrictForm) {
    env["TAVLO_SERVER_DIR"] = fake_server(
                                  "import http from 'node:http';\n"
                                  "const s = http.createServer((q, r) => r.end('ok'));\n"
                                  "s.listen(0, '127.0.0.1', () => console.log(`Studio at "
                                  "http://127.0.0.1:${s.address().port}/`));\n"
                                  "process.on('SIGTERM', () => process.exit(0));\n")
                                  .string();
    auto r = check();
    EXPECT_EQ(exit_code(r), 1);
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_EQ(out[3], "check: FAIL GET /api/project without the token " + ARROW + " 401: 200");
    EXPECT_EQ(out[4], "check: ok   server stopped");
    EXPECT_EQ(out[5], "check: 1 failed");

    r = check({"--no-expect-auth"});
    EXPECT_EQ(exit_code(r), 0) << r.out;
    out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_EQ(out[3], "check: ok   GET /api/project without the token " + ARROW +
                          " 200 or 401 (401 required once the server enforces the token): 200");
    EXPECT_EQ(out[5], "check: passed");
}

TEST_F(CheckFixture, AServerGoneAfterItsReadyLineFailsEveryProbe) {
    env["TAVLO_SERVER_DIR"] =
        fake_server("console.log('Studio at http://127.0.0.1:9/');\n").string();
    const auto r = check();
    EXPECT_EQ(exit_code(r), 1);
    const std::vector<std::string> want = {
        "http://127.0.0.1:9/",
        "check: FAIL GET / " + ARROW + " 200: Connection refused",
        "check: FAIL GET /api/project with the token " + ARROW + " 200: Connection refused",
        "check: FAIL GET /api/project without the token " + ARROW + " 401: Connection refused",
        "check: ok   server stopped",
        "check: 3 failed",
    };
    EXPECT_EQ(lines(r.out), want);
}

// The temporary workspace is made private by the check itself; one found in place (made in
// advance by someone, perhaps another account) is used only when it is an empty private folder of
// ours. The check runs under a shell that prepares the folder for its own process id, then execs.
TEST_F(CheckFixture, ATemporaryWorkspaceFoundInPlaceMustBeOursAndEmpty) {
    struct Case {
        std::string name;
        std::string prepare;  // D is the folder's path
        bool accepted;
    };
    std::vector<Case> cases = {
        {"empty, private", "mkdir -m 0700 \"$D\"", true},
        {"in a temporary folder still to be made",
         "TMPDIR=\"$TMPDIR/later/deeper\" && export TMPDIR && D=\"$TMPDIR/tavlo-desktop-check-$$\"",
         true},
        {"open to others", "mkdir -m 0755 \"$D\"", false},
        {"not empty", "mkdir -m 0700 \"$D\" && : > \"$D/planted\"", false},
        {"a link to a private folder", "mkdir -m 0700 \"$D.real\" && ln -s \"$D.real\" \"$D\"",
         false},
        {"a file", ": > \"$D\"", false},
    };
    if (::geteuid() == 0)
        cases.push_back({"another account's", "mkdir -m 0700 \"$D\" && chown 65534 \"$D\"", false});
    const auto placed = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path))
            if (e.path().filename().string().starts_with("tavlo-desktop-check-"))
                names.push_back(e.path().filename().string());
        return names;
    };
    for (const auto& c : cases) {
        for (const auto& name : placed()) fs::remove_all(dir.path / name);
        const auto r =
            run({"/bin/sh", "-c",
                 "D=\"$TMPDIR/tavlo-desktop-check-$$\" && " + c.prepare + " && exec \"$0\"",
                 desktop_exe().string()},
                env);
        if (c.accepted) {
            EXPECT_EQ(exit_code(r), 0) << c.name << "\n" << r.out << r.err;
            EXPECT_TRUE(placed().empty()) << c.name;  // removed after the run, as always
            continue;
        }
        EXPECT_EQ(exit_code(r), 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        const std::string head = "check: FAIL start (server): Couldn't create " +
                                 dir.path.string() + "/tavlo-desktop-check-";
        const std::string tail =
            ": it already exists and is not an empty folder private to this user\n";
        EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << c.name << "\n" << r.err;
        EXPECT_FALSE(placed().empty()) << c.name;  // what was found is left alone
        EXPECT_FALSE(holds_token(r.err)) << c.name;
    }
}

TEST_F(CheckFixture, AFailedStartIsReportedOnStandardError) {
    env["TAVLO_SERVER_DIR"] = "/nonexistent";
    const std::string reason = "TAVLO_SERVER_DIR /nonexistent has no bin/tavlo-mcp.mjs\n";
    // The failing step gets a line of its own, before the failure's, only when TAVLO_DEBUG asks.
    const std::pair<std::optional<std::string>, std::string> debugs[] = {
        {std::nullopt, ""},
        {"", ""},
        {"1", "[desktop] debug: server: " + reason},
    };
    for (const auto& [debug, extra] : debugs) {
        env["TAVLO_DEBUG"] = debug;
        const auto r = check();
        EXPECT_EQ(exit_code(r), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(extra + "check: FAIL start (server): " + reason), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("debug:") != std::string::npos, !extra.empty()) << r.err;
    }
}

TEST_F(CheckFixture, AKilledShellLeavesNoServerBehind) {
    // The real server, with a child in its group, that never answers GET /: the check waits in
    // its first probe while the test kills the shell.
    const auto ws = dir.path / "ws";
    env["TAVLO_WORKSPACE"] = ws.string();
    env["TAVLO_SERVER_DIR"] =
        fake_server(
            "import http from 'node:http';\n"
            "import fs from 'node:fs';\n"
            "import { spawn } from 'node:child_process';\n"
            "const create = http.createServer;\n"
            "http.createServer = (h) => create((q, r) => {\n"
            "  if (q.url !== '/') h(q, r); else fs.writeFileSync('asked', '');\n"
            "});\n"
            "spawn('/bin/sleep', ['60'], { stdio: 'ignore' });\n"
            "fs.writeFileSync('server.pid', String(process.pid));\n"
            "const { startStudio } = await import('" +
            (server_source() / "lib/studio.mjs").string() +
            "');\n"
            "await startStudio();\n")
            .string();
    for (int sig : {SIGKILL, SIGTERM}) {
        fs::remove(ws / "asked");
        auto shell = start({desktop_exe().string()}, env);
        const auto url = read_line(shell.out.get(), 20s);
        ASSERT_TRUE(url && url->starts_with("http://127.0.0.1:")) << url.value_or("nothing");
        const pid_t server = std::stoi(read_file(ws / "server.pid"));
        // The check is now waiting for its first answer.
        ASSERT_TRUE(wait_until([&] { return fs::exists(ws / "asked"); }, 20s));
        ASSERT_TRUE(tavlo::group_alive(server));
        ::kill(shell.pid, sig);
        const int status = tavlo::wait_child(shell.pid);
        shell.pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << tavlo::exit_description(status);
        EXPECT_TRUE(wait_group_gone(server, 10s)) << sig;
    }
}

}  // namespace

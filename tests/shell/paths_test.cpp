/*
 * Checks the shell's path and discovery helpers: parsing Node version output, URL ports and the
 * server's ready line, reading PATH from a login shell under a deadline, listing known bin
 * folders, choosing a Node binary, and resolving the server, tools, runtime, registry and
 * workspace folders. Each fixture resets HOME, SHELL or the TAVLO_ variables in SetUp, so a test
 * sees only the environment it sets itself. Fake node scripts append to a .runs file, which lets a
 * test count how often a candidate was executed. Tests that start processes also check that their
 * groups are gone afterwards.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "paths.h"
#include "spawn.h"
#include "support.h"

namespace {

using namespace shell_test;
using tavlo::Version;

// Converts paths to strings so EXPECT_EQ can compare them with literal lists and print a readable
// difference on failure.
std::vector<std::string> strings(const std::vector<fs::path>& dirs) {
    std::vector<std::string> out;
    for (const auto& d : dirs) out.push_back(d.string());
    return out;
}

TEST(Paths, ParseNodeVersion) {
    // Leading whitespace, a leading 'v' or '+', text after the third number ("1abc.7" gives 1) and
    // every line after the first are all ignored. Each part must fit in 32 bits: 4294967295 passes
    // and 4294967296 fails. Exactly three numeric parts are needed, and a doubled prefix or a
    // leading word is rejected.
    const std::pair<std::string, std::optional<Version>> cases[] = {
        {"v22.3.0", Version{22, 3, 0}},
        {"20.11.1-nightly", Version{20, 11, 1}},
        {"\n  \r\n   v21.0.0  \n", Version{21, 0, 0}},
        {"+20.1.2", Version{20, 1, 2}},
        {"v20.0.0\nv99.0.0", Version{20, 0, 0}},
        {"v4294967295.0.1abc.7", Version{4294967295u, 0, 1}},
        {"v22.3", std::nullopt},
        {"v22.3.x", std::nullopt},
        {"node v20.0.0", std::nullopt},
        {"vv20.1.1", std::nullopt},
        {"v4294967296.0.0", std::nullopt},
        {"v20.-1.0", std::nullopt},
        {"v20..0", std::nullopt},
        {"  \n ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tavlo::parse_node_version(text), want) << text;
}

TEST(Paths, PortOf) {
    // The port is read after the host, including a bracketed IPv6 host and one that follows user
    // info. Reading stops at the path, so the ":9" in "/p:9" is never used. A scheme is required,
    // '+' and 0 are accepted, and an empty port, 65536 or trailing non-digits give nothing.
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"http://[::1]:8080/x", 8080},
        {"http://h:+80", 80},
        {"http://h:65536", std::nullopt},
        {"http://h", std::nullopt},
        {"http://h:0/", 0},
        {"h:80", std::nullopt},
        {"http://h:80x/", std::nullopt},
        {"https://a:b@h:443/p:9", 443},
        {"http://h:/", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(tavlo::port_of(url), want) << url;
}

TEST(Paths, ReadyLineAndPreviewPort) {
    // A single line carries both URLs: the ready URL ends at the first space, and the preview port
    // comes from the second URL.
    const std::string both =
        "Studio at http://127.0.0.1:4747/ \xC2\xB7 preview http://127.0.0.1:5173/preview.html";
    EXPECT_EQ(tavlo::parse_ready_line(both), "http://127.0.0.1:4747/");
    EXPECT_EQ(tavlo::parse_preview_port(both), 5173);

    // "Studio at " may follow a prefix but is matched case-sensitively. The URL needs a scheme and
    // an explicit port, extra spaces before it are skipped, and it ends at the next whitespace.
    const std::pair<std::string, std::optional<std::string>> ready[] = {
        {"[tavlo] Studio at https://127.0.0.1:9/x y", "https://127.0.0.1:9/x"},
        {"Studio at localhost", std::nullopt},
        {"Studio at http://localhost/", std::nullopt},
        {"Studio at ", std::nullopt},
        {"studio at http://h:1/", std::nullopt},
        {"Studio at   http://h:1/", "http://h:1/"},
    };
    for (const auto& [line, want] : ready) EXPECT_EQ(tavlo::parse_ready_line(line), want) << line;

    const std::pair<std::string, std::optional<std::uint16_t>> preview[] = {
        {"\xC2\xB7 preview http://127.0.0.1:1/preview.html", 1},
        {"\xC2\xB7 preview http://localhost:5173/preview.html", std::nullopt},
        {"\xC2\xB7 preview http://127.0.0.1:5173/other.html", std::nullopt},
        {"\xC2\xB7 preview http://127.0.0.1:x/preview.html", std::nullopt},
        {". preview http://127.0.0.1:5173/preview.html", std::nullopt},
        {"Studio at http://127.0.0.1:4747/", std::nullopt},
    };
    for (const auto& [line, want] : preview)
        EXPECT_EQ(tavlo::parse_preview_port(line), want) << line;
}

TEST(Paths, LoginPathEnvTakesTheLastNonBlankLine) {
    // Only the last non-blank line counts, so the greeting before it is dropped. CRLF endings and
    // trailing blank lines are skipped, empty and relative entries are dropped, duplicates are
    // kept, and an invalid byte is not passed through unchanged.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Welcome back!\n/usr/bin:/opt/x/bin\n", {"/usr/bin", "/opt/x/bin"}},
        {":relative/bin::/usr/bin", {"/usr/bin"}},
        {"/a:/b\r\n  \r\n\n", {"/a", "/b"}},
        {"/usr/bin:/usr/bin", {"/usr/bin", "/usr/bin"}},
        {"", {}},
        {"/x\xFF:/y", {"/x\xEF\xBF\xBD", "/y"}},
    };
    for (const auto& [bytes, want] : cases)
        EXPECT_EQ(strings(tavlo::parse_login_path_env(bytes)), want) << bytes;
}

TEST(Paths, KnownBinDirsOrderVersionManagerFolders) {
    // The fnm folders include one without a version name and one with an installation/bin
    // subfolder, and nvm has a single version, so the test can check ordering and path shapes.
    TempDir home;
    const auto fnm = home.path / ".local/share/fnm/node-versions";
    for (const char* v : {"v18.19.0", "v22.1.0", "v20.11.1", "default"})
        fs::create_directories(fnm / v);
    fs::create_directories(fnm / "v20.11.1/installation/bin");
    fs::create_directories(home.path / ".nvm/versions/node/v21.0.0");

    const auto h = home.path.string();
    // The package-manager folders and the per-home tool folders come first, then nvm versions,
    // then fnm versions newest first with "default" after them, then the system folders. An fnm
    // version that has installation/bin is listed with it; the others get /bin appended even
    // though that folder was never created.
    const std::vector<std::string> want = {
        "/opt/homebrew/bin",
        "/home/linuxbrew/.linuxbrew/bin",
        "/usr/local/bin",
        h + "/.volta/bin",
        h + "/.local/bin",
        h + "/.npm-global/bin",
        h + "/.asdf/shims",
        h + "/.local/share/mise/shims",
        h + "/Library/pnpm",
        h + "/.local/share/pnpm",
        h + "/.nvm/versions/node/v21.0.0/bin",
        fnm.string() + "/v22.1.0/bin",
        fnm.string() + "/v20.11.1/installation/bin",
        fnm.string() + "/v18.19.0/bin",
        fnm.string() + "/default/bin",
        "/usr/bin",
        "/bin",
        "/usr/sbin",
        "/sbin",
    };
    EXPECT_EQ(strings(tavlo::known_bin_dirs(home.path)), want);
}

// Comparison is lexical, by component: trailing slashes, doubled slashes and "." are ignored, but
// ".." is not resolved, and a relative path never equals an absolute one. path_within needs a
// whole-component prefix, so Documents2 is not inside Documents.
TEST(Paths, SamePathComparesComponents) {
    EXPECT_TRUE(tavlo::same_path("/usr/bin/", "/usr/bin"));
    EXPECT_TRUE(tavlo::same_path("/usr//bin/./", "/usr/bin"));
    EXPECT_FALSE(tavlo::same_path("/usr/bin/..", "/usr"));
    EXPECT_FALSE(tavlo::same_path("usr/bin", "/usr/bin"));
    EXPECT_TRUE(tavlo::path_within("/home/u/Documents/a", "/home/u/Documents"));
    EXPECT_TRUE(tavlo::path_within("/home/u/Documents/", "/home/u/Documents"));
    EXPECT_FALSE(tavlo::path_within("/home/u/Documents2/a", "/home/u/Documents"));
}

// Points HOME into the temp folder and SHELL at a generated script, so login_path runs that
// script; known() gives the folder list expected after the login part.
struct LoginFixture : testing::Test {
    TempDir dir;
    void SetUp() override { set_env("HOME", (dir.path / "home").string()); }
    std::vector<std::string> known() { return strings(tavlo::known_bin_dirs(dir.path / "home")); }
    // The third argument makes the script executable, which SHELL needs.
    void login_shell(const std::string& body) {
        write_file(dir.path / "login", "#!/bin/sh\n" + body + "\n", true);
        set_env("SHELL", (dir.path / "login").string());
    }
};

TEST_F(LoginFixture, LoginPartComesFirstAndKnownFoldersAreNotRepeated) {
    // The script exits 9 unless it is called with "-lc printenv PATH", so the call's arguments are
    // checked too. The login entries are kept as given, with the trailing slash and the repeat.
    // Known folders follow, minus those that match a login entry, where "/usr/bin/" counts as
    // matching "/usr/bin".
    login_shell(R"([ "$1 $2" = "-lc printenv PATH" ] || exit 9
echo "Welcome to the machine"
echo "/opt/x/bin:/usr/bin/:/opt/homebrew/bin:/opt/x/bin")");
    const auto got = strings(tavlo::login_path());
    std::vector<std::string> want = {"/opt/x/bin", "/usr/bin/", "/opt/homebrew/bin", "/opt/x/bin"};
    for (const auto& k : known()) {
        if (k != "/usr/bin" && k != "/opt/homebrew/bin") want.push_back(k);
    }
    EXPECT_EQ(got, want);
}

TEST_F(LoginFixture, AFailingOrMissingShellGivesOnlyTheKnownFolders) {
    // A nonzero exit throws away what the shell printed, even a valid path; a shell that doesn't
    // exist gives the same fallback.
    login_shell("echo /opt/x/bin; exit 3");
    EXPECT_EQ(strings(tavlo::login_path()), known());
    set_env("SHELL", (dir.path / "missing").string());
    EXPECT_EQ(strings(tavlo::login_path()), known());
}

TEST_F(LoginFixture, AFloodingProfileStillGivesItsLastLine) {
    // About 5 MB of output with no newline comes before a blank line and the path, so login_path
    // must keep reading up to the last line instead of giving up on a large first line.
    login_shell("head -c 5000000 /dev/zero | tr '\\0' x\necho\necho /opt/x/bin");
    const auto got = strings(tavlo::login_path());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "/opt/x/bin");
}

TEST_F(LoginFixture, ASlowShellIsKilledWithItsGroupAtTheDeadline) {
    // The shell leaves a child in its group that keeps the pipe open, then hangs.
    login_shell("echo $$ > " + (dir.path / "pid").string() +
                "\necho /opt/x/bin\nsleep 30 &\nsleep 30");
    const auto began = std::chrono::steady_clock::now();
    const auto got = strings(tavlo::login_path(std::chrono::milliseconds(300)));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(got, known());
    EXPECT_LT(took, 15s);  // ended at the deadline, not by the shell's 30 s sleep
    const pid_t shell_pid = std::stoi(read_file(dir.path / "pid"));
    // The background sleep shares the shell's group, so the group is gone only if the whole group
    // was killed, not just the shell.
    EXPECT_TRUE(wait_group_gone(shell_pid, 10s));
}

struct NodeFixture : testing::Test {
    TempDir dir;
    // Clears TAVLO_NODE so only the candidates each test passes are tried, unless the test sets it
    // again.
    void SetUp() override { ::unsetenv("TAVLO_NODE"); }
    // Writes <folder>/node as a script that appends "run" to <folder>.runs on each execution, runs
    // the optional extra lines, then prints the version.
    fs::path fake(const std::string& folder, const std::string& version,
                  const std::string& extra = "") {
        const auto file = dir.path / folder / "node";
        write_file(file,
                   "#!/bin/sh\necho run >> " + (dir.path / (folder + ".runs")).string() + "\n" +
                       extra + "echo '" + version + "'\n",
                   true);
        return file;
    }
};

TEST_F(NodeFixture, OnlyOldVersionsAreListedInCandidateOrder) {
    // Both are too old, so the error names each version with its path, in candidate order.
    const auto a = fake("usr-local-bin", "v18.19.0");
    const auto b = fake("opt-homebrew-bin", "v16.20.2");
    const auto got = tavlo::find_node({a.parent_path(), b.parent_path()}, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "Node 20+ is needed; found only v18.19.0 at " + a.string() +
                                    ", v16.20.2 at " + b.string() + ".");
}

TEST_F(NodeFixture, NoneFound) {
    fs::create_directories(dir.path / "empty");
    const auto got = tavlo::find_node({dir.path / "empty", dir.path / "missing"}, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "Node 20+ is needed and none was found.");
}

TEST_F(NodeFixture, SkipsBrokenCandidatesAndTakesTheFirstNewEnoughOne) {
    // A failing exit, unparsable output, a folder named node and a non-executable file are each
    // skipped. The search stops at the first version of at least 20, so the later v23 never runs
    // and its .runs file never appears.
    const auto failing = fake("failing", "v22.0.0", "exit 1\n");
    const auto garbage = fake("garbage", "not a version");
    fs::create_directories(dir.path / "folder/node");           // a folder named node
    write_file(dir.path / "plainfile/node", "v22.0.0", false);  // not executable
    const auto good = fake("good", "v22.3.0");
    const auto later = fake("later", "v23.0.0");
    const auto got =
        tavlo::find_node({failing.parent_path(), garbage.parent_path(), dir.path / "folder",
                          dir.path / "plainfile", good.parent_path(), later.parent_path()},
                         std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().path, good);
    EXPECT_EQ(got.value().version, "v22.3.0");
    EXPECT_FALSE(fs::exists(dir.path / "later.runs"));
}

TEST_F(NodeFixture, EnvironmentAndToolsComeFirstAndEachPathRunsOnce) {
    // TAVLO_NODE is tried first but is too old. "old/" and "old" are the same folder, so the old
    // node runs only once and its .runs file holds one line.
    const auto old = fake("old", "v18.19.0");
    const auto good = fake("good", "v22.0.0");
    set_env("TAVLO_NODE", old.string());
    auto got =
        tavlo::find_node({dir.path / "old/", dir.path / "old", good.parent_path()}, std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().path, good);
    EXPECT_EQ(read_file(dir.path / "old.runs"), "run\n");

    // A node under tools/node/bin wins over the candidate folders, even though good is newer (v22
    // against v20).
    const auto bundled = fake("tools/node/bin", "v20.0.0");
    got = tavlo::find_node({good.parent_path()}, dir.path / "tools");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().path, bundled);
}

// Clears every override variable and fixes HOME so the default folders come out the same on any
// machine.
struct FolderFixture : testing::Test {
    TempDir dir;
    void SetUp() override {
        for (const char* v :
             {"TAVLO_SERVER_DIR", "TAVLO_BIN", "TAVLO_RUNTIME", "TAVLO_HOME", "XDG_DATA_HOME"}) {
            ::unsetenv(v);
        }
        set_env("HOME", "/home/someone");
    }
};

// A folder counts only if it has bin/tavlo-mcp.mjs. res/server is preferred over
// res/resources/server when both exist. TAVLO_SERVER_DIR takes precedence and is checked itself,
// so a bad value gives an error naming it instead of falling back.
TEST_F(FolderFixture, ServerDir) {
    const auto res = dir.path / "res";
    EXPECT_EQ(tavlo::server_dir(res).error().text,
              "The Tavlo server isn't in this app (resources/server is missing).");
    EXPECT_EQ(tavlo::server_dir(std::nullopt).error().text,
              "The Tavlo server isn't in this app (resources/server is missing).");
    write_file(res / "resources/server/bin/tavlo-mcp.mjs", "");
    EXPECT_EQ(tavlo::server_dir(res).value(), res / "resources/server");
    write_file(res / "server/bin/tavlo-mcp.mjs", "");
    EXPECT_EQ(tavlo::server_dir(res).value(), res / "server");
    set_env("TAVLO_SERVER_DIR", (dir.path / "elsewhere").string());
    EXPECT_EQ(
        tavlo::server_dir(res).error().text,
        "TAVLO_SERVER_DIR " + (dir.path / "elsewhere").string() + " has no bin/tavlo-mcp.mjs");
    set_env("TAVLO_SERVER_DIR", (res / "server").string());
    EXPECT_EQ(tavlo::server_dir(std::nullopt).value(), res / "server");
}

// A tools folder needs node/bin/node, but TAVLO_BIN is used as given, without checks.
// TAVLO_RUNTIME beats XDG_DATA_HOME, which beats HOME/.local/share. An empty TAVLO_HOME counts as
// unset.
TEST_F(FolderFixture, ToolsRuntimeAndRegistryHome) {
    const auto res = dir.path / "res";
    EXPECT_EQ(tavlo::tools_dir(res), std::nullopt);
    fs::create_directories(res / "tools");  // no bundled Node.js: not a tools folder
    EXPECT_EQ(tavlo::tools_dir(res), std::nullopt);
    write_file(res / "resources/tools/node/bin/node", "");
    EXPECT_EQ(tavlo::tools_dir(res), res / "resources/tools");
    set_env("TAVLO_BIN", "/anything");
    EXPECT_EQ(tavlo::tools_dir(res), fs::path("/anything"));

    EXPECT_EQ(tavlo::runtime_dir(), fs::path("/home/someone/.local/share/tavlo"));
    set_env("XDG_DATA_HOME", "/data");
    EXPECT_EQ(tavlo::runtime_dir(), fs::path("/data/tavlo"));
    set_env("TAVLO_RUNTIME", "/rt");
    EXPECT_EQ(tavlo::runtime_dir(), fs::path("/rt"));

    EXPECT_EQ(tavlo::registry_home(), fs::path("/home/someone/.tavlo"));
    set_env("TAVLO_HOME", "");
    EXPECT_EQ(tavlo::registry_home(), fs::path("/home/someone/.tavlo"));
    set_env("TAVLO_HOME", "/reg");
    EXPECT_EQ(tavlo::registry_home(), fs::path("/reg"));
}

// Only files ending in lowercase .json with a non-empty name are read. Among entries whose
// workspace is an existing absolute folder, the one with the latest "opened" wins. Duplicate keys
// (nested ones too), a non-string "opened", a relative or missing workspace, broken JSON and a
// top-level array each disqualify an entry, however new it is.
TEST_F(FolderFixture, WorkspaceTakesTheLatestOpenedExistingFolder) {
    const auto projects = dir.path / "projects";
    const auto a = dir.path / "a", b = dir.path / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    const auto entry = [&](const std::string& name, const std::string& json) {
        write_file(projects / name, json);
    };
    entry("one.json", R"({"workspace":")" + a.string() + R"(","opened":"2025-01-02T10:00:00Z"})");
    entry("two.json",
          R"({"workspace":")" + b.string() + R"(","opened":"2025-03-01T09:00:00Z","x":[1]})");
    // Newer, but each unusable.
    const auto newer = R"(","opened":"2026-01-01T00:00:00Z")";
    entry("dup.json", R"({"workspace":")" + a.string() + newer + R"(,"opened":"2027"})");
    entry("nested-dup.json", R"({"workspace":")" + a.string() + newer + R"(,"x":{"k":1,"k":2}})");
    entry("badtype.json", R"({"workspace":")" + a.string() + R"(","opened":2027})");
    entry("relative.json", R"({"workspace":"a","opened":"2028"})");
    entry("noworkspace.json", R"({"opened":"2029"})");
    entry("broken.json", R"({"workspace":)");
    entry("array.json", R"([{"workspace":"/"}])");
    entry("upper.JSON", R"({"workspace":")" + a.string() + newer + "}");
    entry(".json", R"({"workspace":")" + a.string() + newer + "}");
    entry("other.txt", R"({"workspace":")" + a.string() + newer + "}");

    // Removing b makes a win, and removing both falls back to HOME/Tavlo, as does a projects
    // folder that doesn't exist.
    EXPECT_EQ(tavlo::workspace(dir.path), b);
    fs::remove(b);
    EXPECT_EQ(tavlo::workspace(dir.path), a);
    fs::remove(a);
    EXPECT_EQ(tavlo::workspace(dir.path), fs::path("/home/someone/Tavlo"));
    EXPECT_EQ(tavlo::workspace(dir.path / "missing"), fs::path("/home/someone/Tavlo"));
}

}  // namespace

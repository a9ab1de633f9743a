// The bundled studio server on its own: routes, the token, the host check, confinement, ports,
// and its group on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "spawn.h"
#include "support.h"

namespace {

using namespace shell_test;

// Sent to the server on stdin. The tests check it exactly, with one character added, and cut to
// its first 63 characters.
const std::string TOKEN = "c0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ff";

// Owns a spawned server. The destructor SIGKILLs the whole group through the negative pid and
// reaps the server, so a failing test leaves nothing running. pid is -1 when a test has already
// seen the group end.
struct Server {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::vector<std::string> lines;  // output up to the ready line
    tavlo::UniqueFd out;
    ~Server() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            tavlo::wait_child(pid);
        }
    }
};

// Runs the script with "studio" under the real node. It passes the token on stdin, the requested
// port (0 for any free one) and the workspace, which is also the working directory, and gives the
// test's own pid as the parent.
std::unique_ptr<Server> start_server(const fs::path& script, const fs::path& workspace,
                                     std::uint16_t port = 0) {
    auto s = std::make_unique<Server>();
    auto in = tavlo::make_pipe();
    auto out = tavlo::make_pipe();
    tavlo::SpawnSpec spec;
    spec.program = real_node().string();
    spec.args = {script.string(), "studio"};
    auto env = tavlo::environment();
    tavlo::set_env(env, "TAVLO_TOKEN_STDIN", "1");
    tavlo::set_env(env, "TAVLO_PORT", std::to_string(port));
    tavlo::set_env(env, "TAVLO_WORKSPACE", workspace.string());
    tavlo::set_env(env, "TAVLO_PARENT_PID", std::to_string(::getpid()));
    spec.env = env;
    spec.cwd = workspace;
    spec.in = in.value().read.get();
    spec.out = out.value().write.get();
    const auto pid = tavlo::spawn(spec);
    EXPECT_TRUE(pid.ok());
    s->pid = pid.value();
    // The parent closes the child's pipe ends so reads see end of file once the server exits.
    in.value().read.reset();
    out.value().write.reset();
    tavlo::write_all(in.value().write.get(), TOKEN + "\n");
    s->out = std::move(out.value().read);
    // Keeps every line up to the ready line, and each earlier line must start with "[tavlo] ". If
    // reading times out after 10 s or hits end of file, port stays 0 and the check below fails.
    while (auto line = read_line(s->out.get(), 10s)) {
        s->lines.push_back(*line);
        if (line->starts_with("Studio at ")) {
            s->port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
            const std::string want =
                "Studio at http://127.0.0.1:" + std::to_string(s->port) +
                "/ \xC2\xB7 preview http://127.0.0.1:" + std::to_string(s->port) + "/preview.html";
            EXPECT_EQ(*line, want);
            break;
        }
        EXPECT_TRUE(line->starts_with("[tavlo] ")) << *line;
    }
    EXPECT_NE(s->port, 0);
    return s;
}

// The status line is everything before the first CRLF, or the whole response if there is none.
std::string status_of(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// The body starts after the blank line that ends the headers; without one it is empty.
std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

struct ServerFixture : testing::Test {
    TempDir dir;
    fs::path ws;
    std::unique_ptr<Server> server;
    // Builds an export folder holding a file, a symlink to a file outside the workspace, a
    // subfolder and a FIFO, which feed the confinement cases.
    void SetUp() override {
        ws = dir.path / "ws";
        write_file(ws / "export/a.txt", "hello");
        write_file(dir.path / "secret.txt", "secret");
        fs::create_symlink(dir.path / "secret.txt", ws / "export/link.txt");
        fs::create_directories(ws / "export/sub");
        // Opening a FIFO for reading blocks until a writer comes, which is what the export cases
        // test against.
        ASSERT_EQ(::mkfifo((ws / "export/f.mp4").c_str(), 0600), 0);
        server = start_server(server_source() / "bin/tavlo-mcp.mjs", ws);
    }
    std::string get(const std::string& target, const std::vector<std::string>& headers = {},
                    const std::string& host = "") {
        return http_get(server->port, target, headers, host);
    }
};

// Static pages need no token. The API needs the exact "Bearer " prefix, matched case-sensitively,
// and the full token. A foreign Origin still gets an answer, but one without CORS headers, and
// exports lists regular files only.
TEST_F(ServerFixture, ServesTheStudioAndGuardsTheApiWithTheToken) {
    const auto page = get("/");
    EXPECT_EQ(status_of(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(page.find("<title>Tavlo Studio</title>"), std::string::npos);
    EXPECT_EQ(status_of(get("/preview.html")), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_of(get("/studio.js")), "HTTP/1.1 200 OK");

    const std::pair<std::vector<std::string>, std::string> auth[] = {
        {{}, "HTTP/1.1 401 Unauthorized"},
        {{"Authorization: Bearer wrong"}, "HTTP/1.1 401 Unauthorized"},
        {{"Authorization: Bearer " + TOKEN + "x"}, "HTTP/1.1 401 Unauthorized"},
        {{"Authorization: Bearer " + TOKEN.substr(0, 63)}, "HTTP/1.1 401 Unauthorized"},
        {{"Authorization: bearer " + TOKEN}, "HTTP/1.1 401 Unauthorized"},
        {{"Authorization: Bearer " + TOKEN}, "HTTP/1.1 200 OK"},
    };
    for (const auto& [headers, status] : auth)
        EXPECT_EQ(status_of(get("/api/project", headers)), status);

    const auto project =
        get("/api/project", {"Authorization: Bearer " + TOKEN, "Origin: http://evil.example"});
    const auto summary = nlohmann::json::parse(body_of(project));
    EXPECT_EQ(summary["workspace"], ws.string());
    EXPECT_EQ(summary["exports"], (nlohmann::json{"a.txt"}));  // files only: no links, no folders
    EXPECT_EQ(project.find("Access-Control-Allow"), std::string::npos);
}

TEST_F(ServerFixture, AnswersOnlyItsOwnHostNames) {
    const auto port = std::to_string(server->port);
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:" + port, "HTTP/1.1 200 OK"},
        {"localhost:" + port, "HTTP/1.1 200 OK"},
        {"LOCALHOST:" + port, "HTTP/1.1 200 OK"},
        {"evil.example:" + port, "HTTP/1.1 421 Misdirected Request"},
        {"127.0.0.1", "HTTP/1.1 421 Misdirected Request"},
        {"127.0.0.1:1" + port, "HTTP/1.1 421 Misdirected Request"},
    };
    for (const auto& [host, status] : cases)
        EXPECT_EQ(status_of(get("/", {}, host)), status) << host;
}

TEST_F(ServerFixture, ExportFilesStayInsideTheExportFolder) {
    const std::string bearer = "Authorization: Bearer " + TOKEN;
    const auto ok = get("/api/export/file?name=a.txt", {bearer});
    EXPECT_EQ(status_of(ok), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(ok), "hello");
    EXPECT_NE(ok.find("Content-Disposition: attachment; filename*=UTF-8''a.txt"),
              std::string::npos);
    // The token may also come as a query parameter instead of a header.
    EXPECT_EQ(body_of(get("/api/export/file?name=a.txt&token=" + TOKEN)), "hello");

    // In order: a FIFO must not hold the server up for the requests after it.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/export/file?name=f.mp4", "HTTP/1.1 404 Not Found"},     // no writer will ever come
        {"/api/export/file?name=a.txt", "HTTP/1.1 401 Unauthorized"},  // no token
        {"/api/export/file?name=../../secret.txt", "HTTP/1.1 400 Bad Request"},
        {"/api/export/file?name=..%2F..%2Fsecret.txt", "HTTP/1.1 400 Bad Request"},
        {"/api/export/file?name=..", "HTTP/1.1 400 Bad Request"},
        {"/api/export/file", "HTTP/1.1 400 Bad Request"},
        {"/api/export/file?name=link.txt", "HTTP/1.1 404 Not Found"},  // a link out of the folder
        {"/api/export/file?name=sub", "HTTP/1.1 404 Not Found"},
        {"/api/export/file?name=missing.txt", "HTTP/1.1 404 Not Found"},
        {"/..%2flib%2fstudio.mjs", "HTTP/1.1 404 Not Found"},
        {"/%2e%2e/lib/studio.mjs", "HTTP/1.1 404 Not Found"},
        {"/../bin/tavlo-mcp.mjs", "HTTP/1.1 404 Not Found"},
        {"/%ZZ", "HTTP/1.1 400 Bad Request"},
    };
    // Only the a.txt cases go without the bearer, which produces the 401. Every other case carries
    // it, so its status shows only the path checks.
    for (const auto& [target, status] : cases) {
        const std::vector<std::string> headers = target.find("name=a.txt") != std::string::npos
                                                     ? std::vector<std::string>{}
                                                     : std::vector<std::string>{bearer};
        EXPECT_EQ(status_of(get(target, headers)), status) << target;
    }
}

TEST(Server, ATakenPortIsReplacedAndAnnouncedTruthfully) {
    TempDir dir;
    // Binds a loopback socket to a free port and keeps it listening, so the server cannot take
    // that port.
    tavlo::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held.get(), 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // Port 0 was bound, so the actual port is read back through getsockname.
    const auto taken = ntohs(addr.sin_port);

    // The server must pick another port, log "[tavlo] port X is taken; using Y" and really serve
    // on Y.
    auto server = start_server(server_source() / "bin/tavlo-mcp.mjs", dir.path, taken);
    EXPECT_NE(server->port, taken);
    const auto said = std::find(server->lines.begin(), server->lines.end(),
                                "[tavlo] port " + std::to_string(taken) + " is taken; using " +
                                    std::to_string(server->port));
    EXPECT_NE(said, server->lines.end());
    EXPECT_EQ(status_of(http_get(server->port, "/", {})), "HTTP/1.1 200 OK");
}

// SIGTERM to the server alone ends its whole group, also members that ignore SIGTERM (they get
// SIGKILL after the grace period). Each child says "armed" once its signal setup is done, and the
// server starts only then.
TEST(Server, SigtermEndsTheWholeGroup) {
    // The second child ignores SIGTERM, so its group ends only through the SIGKILL after the grace
    // period.
    const std::pair<std::string, std::string> children[] = {
        {"plain", "echo armed; exec sleep 60"},
        {"ignores SIGTERM", "trap '' TERM; echo armed; sleep 60"},
    };
    for (const auto& [name, child] : children) {
        TempDir dir;
        const nlohmann::json argv = {"-c", child};
        // The script waits for the child's first output before starting the studio, so the ready
        // line means the child's trap is already set.
        write_file(dir.path / "server/bin/tavlo-mcp.mjs",
                   "import { spawn } from 'node:child_process';\n"
                   "const c = spawn('/bin/sh', " +
                       argv.dump() +
                       ", { stdio: ['ignore', 'pipe', 'ignore'] });\n"
                       "await new Promise((armed) => c.stdout.once('data', armed));\n"
                       "const { startStudio } = await import('" +
                       (server_source() / "lib/studio.mjs").string() +
                       "');\n"
                       "await startStudio();\n");
        auto server = start_server(dir.path / "server/bin/tavlo-mcp.mjs", dir.path);
        ::kill(server->pid, SIGTERM);  // the server alone, not its group
        // The group id is the server's pid, which the destructor's kill(-pid) also relies on.
        const pid_t group = server->pid;
        const bool gone = wait_group_gone(group, 20s);
        EXPECT_TRUE(gone) << name;
        // Clearing pid stops the destructor from signalling a group id that may have been reused;
        // if the group survived, the destructor still kills it.
        if (gone) server->pid = -1;
    }
}

}  // namespace

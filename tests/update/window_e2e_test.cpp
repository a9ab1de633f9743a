// Updates in the real window (tavlo-desktop-testable under Xvfb, openbox and a private session
// bus) against the tests' HTTPS update server on 127.0.0.1: what the Studio page hears.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "support.h"
#include "update/release.h"

namespace update_test {
namespace {

using tavlo::e2e::App;
using tavlo::e2e::json;
using tavlo::e2e::Launch;
using tavlo::e2e::wait_for;

// The server, a key and a signed 0.2.0 release, shared by the tests of this program.
class WindowUpdates : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        server = new HttpsServer(dir->path / "www");
        keys = new Keys(dir->path / "keys");
        fs::path folder = dir->path / "www" / "u";
        fs::create_directories(folder);
        write_tar_gz(folder / "tavlo.tar.gz", tree_entries("0.2.0", "new"));
        signature = new std::string(sign(*keys, folder / "tavlo.tar.gz", "version:0.2.0"));
    }
    static void TearDownTestSuite() {
        delete server;
        delete keys;
        delete signature;
        delete dir;
    }

    static fs::path feed() {
        return dir->path / "www" / "u" / (tavlo::update::platform_name() + ".json");
    }
    // What the endpoint answers from now on: the 0.2.0 release, or only a status.
    static void serve_release() {
        fs::remove(feed().string() + ".status");
        json description = {{"version", "0.2.0"},
                            {"notes", "Faster exports."},
                            {"url", server->url("/u/tavlo.tar.gz")},
                            {"signature", *signature}};
        write_file(feed(), description.dump());
    }
    static void serve_status(int status) {
        fs::remove(feed());
        write_file(feed().string() + ".status", std::to_string(status));
    }

    // The window, running as version 0.1.0 against the test's endpoint, trusting only its
    // certificate. The background checks wait an hour first, so only the test's checks run.
    static Launch launch(Launch l = {}) {
        l.webdriver = false;
        l.env["TAVLO_TEST_UPDATE_ENDPOINT"] = server->url("/u/{{target}}-{{arch}}.json");
        l.env["TAVLO_TEST_UPDATE_CA"] = server->cert.string();
        l.env["TAVLO_TEST_UPDATE_KEY"] = keys->public_key;
        l.env["TAVLO_TEST_UPDATE_VERSION"] = "0.1.0";
        if (!l.env.count("TAVLO_TEST_UPDATE_FIRST_MS"))
            l.env["TAVLO_TEST_UPDATE_FIRST_MS"] = "3600000";
        return l;
    }

    static inline TempDir* dir = nullptr;
    static inline HttpsServer* server = nullptr;
    static inline Keys* keys = nullptr;
    static inline std::string* signature = nullptr;
};

// Whether the window has emitted "tavlo://update" (the test channel records every emission).
bool announced(App& app) {
    const json state = app.state();
    for (const auto& e : state["emitted"]) {
        if (e[0] == "tavlo://update") return true;
    }
    return false;
}

// The page's record of "tavlo://update" payloads, each as the JSON text of what it received
// (so the keys' order is the order they arrived in).
void record_updates(App& app) {
    ASSERT_EQ(app.eval("window.updates = [];"
                       "await window.tavlo.listen('tavlo://update',"
                       "  (e) => updates.push(JSON.stringify(e.payload)));"
                       "return true;"),
              true);
}

TEST_F(WindowUpdates, CheckForUpdatesMenuItemAnnouncesEachResultToTheStudio) {
    App app(launch());
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    record_updates(app);

    struct Case {
        const char* what;
        int status;  // 0: the release is served
        int chosen;  // how often the item is chosen, quickly one after the other
        std::string payload;
        std::string title;  // the Studio's banner
    };
    const Case cases[] = {
        {"no update", 204, 1,
         R"({"status":"current","version":null,"current":"0.1.0","notes":null,"error":null})",
         "Tavlo is up to date"},
        {"server error", 500, 1,
         R"({"status":"failed","version":null,"current":"0.1.0","notes":null,)"
         R"("error":"The update server answered with status 500."})",
         "Couldn\u2019t check for updates"},
        {"update available, chosen twice", 0, 2,
         R"({"status":"available","version":"0.2.0","current":"0.1.0",)"
         R"("notes":"Faster exports.","error":null})",
         "Tavlo 0.2.0 is available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.status == 0 ? serve_release() : serve_status(c.status);
        app.eval("window.updates = []; return true;");
        for (int i = 0; i < c.chosen; ++i) {
            ASSERT_EQ(app.control("action check-updates"), json({{"ok", true}}));
        }
        // Each choice is a check of its own that announces its result.
        ASSERT_TRUE(wait_for([&] { return app.eval("return updates.length") == c.chosen; }))
            << app.eval("return updates") << app.stderr_text();
        EXPECT_EQ(app.eval("return updates"), json(std::vector<std::string>(c.chosen, c.payload)));
        EXPECT_EQ(app.eval("return document.getElementById('update').hidden"), false);
        EXPECT_EQ(app.eval("return document.getElementById('update-title').textContent"), c.title);
    }
    EXPECT_NE(app.stderr_text().find(
                  "[desktop] update check failed: The update server answered with status 500.\n"),
              std::string::npos)
        << app.stderr_text();
}

TEST_F(WindowUpdates, QuitWhileTheBackgroundChecksWaitEndsTheProgram) {
    serve_release();
    Launch l;
    l.env["TAVLO_TEST_UPDATE_FIRST_MS"] = "0";
    l.env["TAVLO_TEST_UPDATE_EVERY_MS"] = "3600000";
    App app(launch(l));
    // The first check has found the update (a silent check announces only that); the next one is
    // an hour away.
    ASSERT_TRUE(wait_for([&] { return announced(app); })) << app.stderr_text();
    // The orderly exit wakes the wait and joins the checks' thread instead of waiting an hour.
    EXPECT_TRUE(app.quit());
    int status = 0;
    ASSERT_EQ(waitpid(app.leader, &status, 0), app.leader);
    app.leader = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(app.stderr_text().find("update check failed"), std::string::npos)
        << app.stderr_text();
}

TEST_F(WindowUpdates, AnnouncementMadeBeforeTheStudioListensReachesItOnceLoaded) {
    serve_release();
    // The studio server starts only once the test opens its gate (a FIFO), so the check below is
    // announced while the boot screen shows, before any Studio can listen.
    TempDir t;
    const fs::path gate = t.path / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path bundled =
        fs::path(TAVLO_DESKTOP_TESTABLE).parent_path() / "../share/tavlo/tools/node/bin/node";
    const std::string node = fs::exists(bundled) ? bundled.lexically_normal().string() : "node";
    write_file(t.path / "node",
               "#!/bin/sh\n[ \"$1\" = --version ] || read _ < '" + gate.string() + "'\nexec '" +
                   node + "' \"$@\"\n",
               true);
    Launch l;
    l.env["TAVLO_NODE"] = (t.path / "node").string();
    App app(launch(l));

    ASSERT_EQ(app.control("action check-updates"), json({{"ok", true}}));
    ASSERT_TRUE(wait_for([&] { return announced(app); })) << app.stderr_text();
    // The gate opens once the server waits at it.
    int fd = -1;
    ASSERT_TRUE(wait_for([&] {
        fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    })) << app.stderr_text();
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);

    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    auto page = [&](const std::string& id) {
        return app.eval("return document.getElementById('" + id + "').textContent");
    };
    ASSERT_TRUE(wait_for([&] {
        return app.eval("return !document.getElementById('update').hidden") == true;
    })) << "the announcement did not reach the Studio";
    EXPECT_EQ(page("update-title"), "Tavlo 0.2.0 is available");
    EXPECT_EQ(page("update-notes"), "Faster exports.");
    EXPECT_EQ(page("update-line"), "You have 0.1.0.");
}

}  // namespace
}  // namespace update_test

// The window end to end: tavlo-desktop-testable in a real window (Xvfb, openbox, a private
// session bus), the real studio server, driven through WebKitWebDriver and the control channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "harness.h"

namespace tavlo::e2e {
namespace {

std::string port_of(const std::string& url) {
    const std::string host = "127.0.0.1:";
    auto at = url.find(host);
    if (at == std::string::npos) return "";
    auto start = at + host.size();
    return url.substr(start, url.find_first_not_of("0123456789", start) - start);
}

// Runs a bridge call in the page through WebDriver: ["ok", value] or ["err", reason].
json call_in_page(App& app, const std::string& command, const json& args = json::object()) {
    return app.exec_async("const done = arguments[0]; window.tavlo.invoke(" + json(command).dump() +
                          ", " + args.dump() +
                          ").then(v => done(['ok', v]), e => done(['err', e]));");
}

// Started without WebDriver; optionally where the system's node is too old.
Launch direct(bool hide_node = false) {
    Launch l;
    l.webdriver = false;
    l.hide_node = hide_node;
    return l;
}

Launch without_node() {
    Launch l;
    l.hide_node = true;
    return l;
}

json rejected(const std::string& why) {
    return json::array({"err", why});
}

bool boot_screen_shows(App& app, const std::string& status) {
    return app.eval(
               "return location.protocol === 'tavlo:' && "
               "document.querySelector('#status')?.textContent") == status;
}

// Shows the boot screen's reload notice, which waits for a click, so the page stays on the boot
// screen while a test works in it; false when it did not show.
bool show_reload_notice(App& app) {
    app.control("navigate tavlo://localhost/index.html#reload=1");
    return wait_for([&] { return boot_screen_shows(app, "The Studio needs a reload"); });
}

TEST(Window, ColdBootReportsEveryStepThenShowsTheStudio) {
    App app;
    std::string url = app.wait_for_studio();
    ASSERT_FALSE(url.empty()) << app.stderr_text();
    json s = app.state();
    EXPECT_EQ(port_of(url), std::to_string(s["port"].get<int>()));

    std::vector<std::string> ids;
    json steps = json::array();
    for (const auto& e : s["emitted"]) {
        if (e[0] != "boot-step") continue;
        std::string id = e[1]["id"];
        if (id != "log") steps.push_back({id, e[1]["label"]});
        if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"shell", "node", "server", "log", "ready", "studio"}));
    EXPECT_EQ(steps, json::parse(R"([["shell","Reading your shell's PATH"],
        ["node","Looking for Node 20+"], ["node","Found Node"],
        ["server","Starting the Tavlo server"], ["ready","Server ready"],
        ["studio","Opening the Studio"]])"));

    // The Studio got its token (it loaded the project) and named the window after it.
    EXPECT_EQ(app.text("#workspace"), app.workspace.string());
    EXPECT_EQ(s["title"], "Holiday — Tavlo");
    EXPECT_EQ(app.text("#version"), "v0.1.0");
    std::string token = url.substr(url.find("token=") + 6);
    EXPECT_EQ(app.stderr_text().find(token), std::string::npos) << "the token reached a log";
}

TEST(Window, StudioUsesTheNativeServices) {
    App app;
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    std::string clip = (app.dir / "media/Beach Day.mp4").string();
    std::string still = (app.dir / "media/poster.png").string();
    // The start of an MP4 file, so the desktop sees its content type.
    write_file(clip, std::string("\0\0\0\x18"
                                 "ftypmp42\0\0\0\0mp42isom",
                                 24));
    write_file(still, "\x89PNG\r\n\x1a\n");

    // Pickers: a person would click the dialog; the control channel answers for them.
    app.control("pick-files " + json({clip, "file://" + still}).dump());
    app.click("#add-media");
    ASSERT_TRUE(wait_for(
        [&] { return app.exec("return document.querySelectorAll('#files li').length") == 2; }));
    json filter = app.state()["picker_filter"];
    EXPECT_EQ(filter["name"], "Footage, music, images and LUTs");
    EXPECT_EQ(filter["extensions"].size(), 20u);
    app.control("pick-files cancel");
    app.click("#add-media");
    ASSERT_TRUE(wait_for([&] { return app.text("#status") == "No media added."; }));
    app.control("pick-folder " + json(app.dir.string()).dump());
    app.click("#choose-folder");
    ASSERT_TRUE(wait_for([&] { return app.text("#folder") == app.dir.string(); }));

    // Opening the clip and revealing it reach the desktop's default handler; without a file
    // manager on the bus the reveal opens the clip's folder.
    app.click("#files li:first-child button:nth-of-type(1)");
    ASSERT_TRUE(wait_for([&] { return app.opened().size() == 1; })) << app.text("#status");
    app.click("#files li:first-child button:nth-of-type(2)");
    ASSERT_TRUE(wait_for([&] { return app.opened().size() == 2; })) << app.text("#status");
    // (The handler gets local files as paths.)
    EXPECT_EQ(app.opened()[0], app.dir.string() + "/media/Beach Day.mp4");
    EXPECT_EQ(app.opened()[1], app.dir.string() + "/media");
    // The still is no video file: the shell refuses to open it.
    app.click("#files li:nth-child(2) button:nth-of-type(1)");
    ASSERT_TRUE(wait_for([&] {
        return app.text("#status") == "Couldn't open poster.png: not a video file";
    })) << app.text("#status");

    // Help opens the documentation in the default browser.
    app.click("#help");
    ASSERT_TRUE(wait_for([&] { return app.opened().size() == 3; })) << app.text("#status");
    EXPECT_EQ(app.opened()[2], "https://tavlo.app/docs");

    // The menu event toggles a panel.
    app.control("emit tavlo://menu \"toggle-inspector\"");
    EXPECT_TRUE(wait_for(
        [&] { return app.exec("return document.querySelector('#inspector').hidden") == true; }));
}

// Starts a python-dbusmock service on the session bus; its pid.
pid_t start_mock(const std::vector<std::string>& args, const std::string& name,
                 const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> c;
        for (auto& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        execv(c[0], c.data());
        _exit(127);
    }
    std::string probe =
        "gdbus introspect --session --dest " + name + " --object-path " + path + " >/dev/null 2>&1";
    EXPECT_TRUE(wait_for([&] { return system(probe.c_str()) == 0; }));
    return pid;
}

TEST(Window, DesktopServicesOnTheSessionBus) {
    App app;
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    fs::path notes = app.dir / "notifications.log", files = app.dir / "filemanager.log";
    pid_t notifier = start_mock({"--template", "notification_daemon", "-l", notes.string()},
                                "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    json sent = call_in_page(app, "notify",
                             {{"title", "Export finished"}, {"body", std::string(450, 'b')}});
    EXPECT_EQ(sent, json::array({"ok", nullptr}));
    EXPECT_TRUE(wait_for([&] { return read_file(notes).find("Notify") != std::string::npos; }));
    EXPECT_NE(read_file(notes).find("\"Export finished\" \"" + std::string(400, 'b') + "\""),
              std::string::npos)
        << read_file(notes);

    // With a file manager on the bus, revealing asks it to show the item.
    pid_t manager = start_mock({"-l", files.string(), "org.freedesktop.FileManager1",
                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
                               "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
    ASSERT_EQ(system("gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
                     "/org/freedesktop/FileManager1 --method org.freedesktop.DBus.Mock.AddMethod "
                     "'' ShowItems ass '' '' >/dev/null"),
              0);
    EXPECT_EQ(call_in_page(app, "reveal_path", {{"path", app.workspace.string()}}),
              json::array({"ok", nullptr}));
    EXPECT_TRUE(wait_for([&] { return read_file(files).find("ShowItems") != std::string::npos; }));
    EXPECT_NE(read_file(files).find("file://" + app.workspace.string()), std::string::npos)
        << read_file(files);
    EXPECT_TRUE(app.opened().empty());
    for (pid_t p : {notifier, manager}) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
}

TEST(Window, PermissionsFollowTheCallersOrigin) {
    App app;
    std::string studio = app.wait_for_studio();
    ASSERT_FALSE(studio.empty()) << app.stderr_text();
    EXPECT_EQ(call_in_page(app, "boot"), rejected("command boot not allowed"));
    // This build has no update key: the check fails, with the result's keys in their order.
    EXPECT_EQ(
        app.exec_async("const done = arguments[0]; window.tavlo.invoke('update_check')"
                       ".then(v => done(JSON.stringify(v)), e => done(['err', e]));"),
        R"({"status":"failed","version":null,"current":"0.1.0","notes":null,)"
        R"("error":"Updates are not set up in this build of Tavlo (it has no update key)."})");
    EXPECT_EQ(call_in_page(app, "is_fullscreen"), json::array({"ok", false}));

    // A cross-origin frame inside the Studio (sandboxed, so its origin is opaque) has no bridge
    // of its own and cannot reach its parent's.
    app.exec(
        "const f = document.createElement('iframe'); f.id = 'probe';"
        "f.sandbox = 'allow-scripts'; f.srcdoc = '<p>probe</p>'; document.body.append(f);");
    ASSERT_TRUE(wait_for([&] { return !app.element("#probe").empty(); }));
    app.wd("POST", "/session/" + app.session + "/frame",
           {{"id", {{"element-6066-11e4-a52e-4f735466cecf", app.element("#probe")}}}});
    json probe = app.exec(
        "const r = {};"
        "r.api = typeof window.tavlo;"
        "r.handler = typeof (window.webkit && window.webkit.messageHandlers &&"
        "  window.webkit.messageHandlers.tavlo);"
        "try { r.parent = typeof parent.tavlo; } catch (e) { r.parent = 'blocked'; }"
        "try { parent.document.dispatchEvent(new CustomEvent('tavlo:call',"
        "  {detail: JSON.stringify({id: 1, cmd: 'pick_media', args: {}})})); r.dispatch = 'sent'; }"
        "catch (e) { r.dispatch = 'blocked'; }"
        "r.origin = origin; return r;");
    app.wd("POST", "/session/" + app.session + "/frame/parent");
    EXPECT_EQ(probe, json::parse(R"({"api":"undefined","handler":"undefined","parent":"blocked",
                                    "dispatch":"blocked","origin":"null"})"));

    // The boot screen (here in its reload notice, which waits for a click) may boot but not pick.
    ASSERT_TRUE(show_reload_notice(app));
    EXPECT_EQ(call_in_page(app, "pick_media"), rejected("command pick_media not allowed"));
    EXPECT_EQ(call_in_page(app, "open_external", {{"url", "http://example.com/"}}),
              rejected("won't open http links"));
    // The page's security policy admits its own inline script by hash, and no other.
    EXPECT_EQ(
        app.eval(
            "const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
            "document.body.append(s); return typeof window.injected"),
        "undefined");

    // While the window is on its way to the Studio, the boot screen still has only its own
    // rights, even though the view's address already names the Studio.
    pid_t server = app.state()["live_group"];
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    app.control("navigate " + studio);
    ASSERT_TRUE(wait_for([&] { return app.state()["uri"] == studio; }));
    json during = app.eval(
        "return await window.tavlo.invoke('pick_media').then(v => ['ok', v], e => ['err', e])");
    json where = app.eval("return location.href");
    kill(server, SIGCONT);
    EXPECT_EQ(during, rejected("command pick_media not allowed"));
    EXPECT_EQ(where, "tavlo://localhost/index.html");
    ASSERT_FALSE(app.wait_for_studio().empty());
    EXPECT_EQ(call_in_page(app, "pick_media"), json::array({"ok", json::array()}));
}

TEST(Window, NavigationStaysInsideTheStudio) {
    App app;
    std::string studio = app.wait_for_studio();
    ASSERT_FALSE(studio.empty()) << app.stderr_text();
    std::string origin = "http://127.0.0.1:" + port_of(studio);

    app.exec("location.href = '/other.html'");
    ASSERT_TRUE(wait_for([&] {
        return app.stderr_text().find("[desktop] blocked navigation to " + origin +
                                      "/other.html") != std::string::npos;
    }));
    // Addresses reach the desktop's programs only from a click: a script alone sends none.
    app.exec(
        "const a = document.createElement('a'); a.id = 'mail'; a.href = 'mailto:team@example.com';"
        "a.target = '_blank'; a.textContent = 'mail'; document.body.append(a);"
        "const b = document.createElement('button'); b.id = 'new'; b.textContent = 'new';"
        "b.onclick = () => window.open('https://example.com/clicked'); document.body.append(b);");
    EXPECT_EQ(app.exec("return window.open('https://example.com/new')"), nullptr);
    app.click("#new");
    app.exec("location.href = 'https://example.com/scripted'");
    app.click("#mail");
    app.exec("location.href = 'http://example.com/plain'");
    const auto said = [&](const std::string& line) {
        return app.stderr_text().find("[desktop] " + line + "\n") != std::string::npos;
    };
    ASSERT_TRUE(wait_for([&] {
        return app.opened().size() >= 2 && said("blocked navigation to http://example.com/plain");
    })) << app.stderr_text();
    EXPECT_TRUE(said("not opening https://example.com/new: no click asked for it"));
    EXPECT_TRUE(said("not opening https://example.com/scripted: no click asked for it"));
    EXPECT_EQ(app.opened(),
              (std::vector<std::string>{"https://example.com/clicked", "mailto:team@example.com"}));
    EXPECT_EQ(app.state()["uri"], studio);
    EXPECT_EQ(app.exec("return location.href"), studio);
}

// The token stays off the disk: no file the run leaves under HOME holds it, and the web engine's
// folders are private. A disk cache writes the record that names the Studio's address about 5 s
// after the page has loaded, so the Studio stays open 10 s before the files are read: a window in
// which that record would appear, not a wait for something to happen.
TEST(Window, LeavesNoTokenUnderHome) {
    App app;
    const std::string studio = app.wait_for_studio();
    ASSERT_FALSE(studio.empty()) << app.stderr_text();
    const std::string token = studio.substr(studio.find("#token=") + 7);
    const auto holding = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(app.home))
            if (e.is_regular_file() && read_file(e.path()).find(token) != std::string::npos)
                found.push_back(e.path().string());
        return found;
    };
    EXPECT_FALSE(wait_for([&] { return !holding().empty(); }, 10s));
    ASSERT_TRUE(app.quit());
    EXPECT_EQ(holding(), std::vector<std::string>{});
    int folders = 0;
    for (const auto* base : {".cache", ".local/share"}) {
        for (const auto& e : fs::directory_iterator(app.home / base)) {
            if (!e.path().filename().string().starts_with("tavlo-desktop")) continue;
            ++folders;
            EXPECT_EQ(e.status().permissions() & fs::perms::mask, fs::perms::owner_all) << e.path();
        }
    }
    EXPECT_EQ(folders, 2);
}

TEST(Window, SecondStudioReloadWithinFiveSecondsShowsTheNotice) {
    App app;
    std::string studio = app.wait_for_studio();
    ASSERT_FALSE(studio.empty()) << app.stderr_text();
    // Leaving the token behind (the Studio reloading itself) is turned into the Studio URL.
    app.exec("window.before = true; location.href = '/'");
    ASSERT_TRUE(wait_for([&] {
        return app.stderr_text().find("[desktop] reloading the Studio with its token") !=
               std::string::npos;
    }));
    // The second reload follows as soon as the guard's navigation has put a new Studio document
    // in place (well inside 5 s even on a busy machine; the exact boundary is a table test of
    // the guard), not after the page has finished loading.
    ASSERT_TRUE(wait_for([&] { return app.exec("return window.before === undefined") == true; }));
    app.control("navigate http://127.0.0.1:" + port_of(studio) + "/index.html");
    ASSERT_TRUE(wait_for([&] { return boot_screen_shows(app, "The Studio needs a reload"); }))
        << app.stderr_text();
    EXPECT_NE(
        app.stderr_text().find("[desktop] reloads asked too often: showing Reload the Studio"),
        std::string::npos);
    EXPECT_EQ(app.text("#retry"), "Reload the Studio");
    // The notice's fragment is gone from the page's address, so reloading it starts afresh.
    EXPECT_EQ(app.exec("return location.href"), "tavlo://localhost/index.html");
    app.click("#retry");
    EXPECT_EQ(app.wait_for_studio(), studio);
}

TEST(Window, BootScreenDrawsStepsRowsAndLog) {
    App app(direct());
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    // The reload notice waits for a click, so the page's step handler can be fed directly.
    ASSERT_TRUE(show_reload_notice(app));
    json seen = app.eval(R"(
        const pct = () => getComputedStyle(document.documentElement).getPropertyValue('--pct').trim();
        const rows = () => [...document.querySelectorAll('#steps .row')]
            .map(r => [r.className, r.querySelector('.desc').textContent]);
        const out = {};
        step({id: 'shell', label: "Reading your shell's PATH", detail: ''});
        step({id: 'node', label: 'Looking for Node 20+', detail: '3 folders on PATH'});
        out.looking = rows();
        step({id: 'node', label: 'Found Node', detail: 'v20.1.0 · /usr/bin/node'});
        out.found = rows();
        for (let i = 1; i <= 31; i++) step({id: 'log', label: '', detail: 'server line ' + i});
        step({id: 'log', label: '', detail: ''});
        out.afterLogs = pct();
        step({id: 'ready', label: 'Server ready', detail: '127.0.0.1:4810'});
        step({id: 'server', label: 'Starting the Tavlo server', detail: '/w'});
        out.afterLower = pct();
        out.status = document.querySelector('#status').textContent;
        const lines = [...document.querySelectorAll('#log .line')].map(l => l.textContent);
        out.lines = lines.length;
        out.first = lines[0];
        out.last = lines[lines.length - 1];
        step({id: 'studio', label: 'Opening the Studio', detail: ''});
        out.card = document.querySelector('#card').className;
        return out;)");
    EXPECT_EQ(seen["looking"], json::parse(R"([["row done","Reading your shell's PATH"],
        ["row now","Looking for Node 20+ · 3 folders on PATH"]])"));
    // The same id updates its row in place; "Found" finishes it.
    EXPECT_EQ(seen["found"], json::parse(R"([["row done","Reading your shell's PATH"],
        ["row done","Found Node · v20.1.0 · /usr/bin/node"]])"));
    EXPECT_EQ(seen["afterLogs"], "84%");   // log lines never pass the ready point less 4
    EXPECT_EQ(seen["afterLower"], "88%");  // and the strip never moves back
    EXPECT_EQ(seen["status"], "Starting the Tavlo server…");
    EXPECT_EQ(seen["lines"], 30);
    std::string first = seen["first"], last = seen["last"];
    // 36 lines were written (5 of the app, 31 of the server): the first 6 are gone.
    EXPECT_EQ(first.substr(6), " server line 4") << first;
    // Six characters of elapsed time ("  1.5 s" padded on the left), then the text.
    EXPECT_EQ(last.substr(4, 2), " s") << last;
    EXPECT_EQ(last.substr(6), " Starting the Tavlo server: /w") << last;
    EXPECT_NE(seen["card"].get<std::string>().find("leaving"), std::string::npos) << seen["card"];
}

TEST(Window, BootScreenLogKeepsThirtyReadableLinesNewestInView) {
    App app(direct());
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    ASSERT_TRUE(show_reload_notice(app));
    json seen = app.eval(R"(
        for (let i = 1; i <= 40; i++) step({id: 'log', label: '', detail: 'server line ' + i});
        const log = document.querySelector('#log');
        const box = log.getBoundingClientRect();
        const lines = [...log.querySelectorAll('.line')];
        return {
            texts: lines.map(l => l.textContent.slice(7)),
            boxes: lines.map(l => { const b = l.getBoundingClientRect(); return [b.top, b.bottom]; }),
            lineHeight: parseFloat(getComputedStyle(lines[0]).lineHeight),
            view: [box.top + log.clientTop, box.top + log.clientTop + log.clientHeight],
            scrollable: log.scrollHeight > log.clientHeight,
        };)");
    ASSERT_EQ(seen["texts"].size(), 30u) << seen;
    EXPECT_EQ(seen["texts"][0], "server line 11");
    EXPECT_EQ(seen["texts"][29], "server line 40");
    EXPECT_TRUE(seen["scrollable"]);
    // Every line keeps its full height, each below the one before: none squeezed, none overlapping.
    const double height = seen["lineHeight"];
    const auto& boxes = seen["boxes"];
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const double top = boxes[i][0], bottom = boxes[i][1];
        EXPECT_NEAR(bottom - top, height, 0.5) << "line " << i;
        if (i > 0) {
            EXPECT_GE(top, double(boxes[i - 1][1]) - 0.01) << "line " << i;
        }
    }
    // The newest line is in view at the bottom of the box.
    const double last_bottom = boxes[29][1], view_bottom = seen["view"][1];
    EXPECT_LE(last_bottom, view_bottom + 0.5);
    EXPECT_GE(last_bottom, view_bottom - 12.5);  // at most the box's bottom padding above it
}

TEST(Window, BackToTheBootScreenBootsAgain) {
    App app;
    std::string studio = app.wait_for_studio();
    ASSERT_FALSE(studio.empty()) << app.stderr_text();
    app.exec("window.before = true");
    // Back from the Studio restores the boot screen as it was left ("Opening the Studio…"); it
    // must start afresh, find the server running and open the Studio again.
    app.wd("POST", "/session/" + app.session + "/back");
    EXPECT_EQ(app.wait_for_studio(), studio) << app.stderr_text();
    EXPECT_EQ(app.exec("return window.before === undefined"), true);
}

TEST(Window, ContextMenuOffersEditingAndNoHistory) {
    App app;
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    // On plain text, with the boot screen behind in the history, WebKit would offer Back and
    // Reload: nothing is left, so no menu shows.
    app.click_at("#workspace", 3);
    ASSERT_TRUE(wait_for([&] { return app.state()["context_menus"] == 1; }));
    EXPECT_EQ(app.state()["context_menu"], json::array());
    // In a text field: the editing items.
    app.click_at("#note-title", 3);
    ASSERT_TRUE(wait_for([&] { return app.state()["context_menus"] == 2; }));
    json items = app.state()["context_menu"];
    for (const char* editing : {"cut", "copy", "paste", "select-all"}) {
        EXPECT_NE(std::find(items.begin(), items.end(), editing), items.end())
            << editing << " in " << items;
    }
    for (const char* gone : {"go-back", "go-forward", "reload", "stop", "inspect-element"}) {
        EXPECT_EQ(std::find(items.begin(), items.end(), gone), items.end())
            << gone << " in " << items;
    }
}

TEST(Window, MenuBarHoldsTheItemsWithTheirShortcuts) {
    App app(direct());
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    json s = app.state();
    // Title, then each item: label, action, accelerators, enabled; null is a separator.
    EXPECT_EQ(s["menubar"], json::parse(R"([
        ["Tavlo", [["About Tavlo", "app.about", [], true],
                   ["Check for Updates…", "app.check-updates", [], true], null,
                   ["Settings…", "app.settings", ["<Primary>comma"], true], null,
                   ["Quit", "app.quit", ["<Primary>q"], true]]],
        ["File", [["New Video", "app.new-video", ["<Primary>n"], true],
                  ["Open Folder…", "app.open-folder", ["<Primary>o"], true],
                  ["Projects", "app.projects", ["<Primary><Shift>p"], true], null,
                  ["Close Window", "app.close-window", ["<Primary>w"], true]]],
        ["Edit", [["Undo", "app.undo", ["<Primary>z"], true],
                  ["Redo", "app.redo", ["<Primary><Shift>z"], true], null,
                  ["Cut", "app.cut", ["<Primary>x"], true],
                  ["Copy", "app.copy", ["<Primary>c"], true],
                  ["Paste", "app.paste", ["<Primary>v"], true],
                  ["Select All", "app.select-all", ["<Primary>a"], true]]],
        ["View", [["Toggle Chat", "app.toggle-chat", ["<Primary>1"], true],
                  ["Toggle Inspector", "app.toggle-inspector", ["<Primary>2"], true],
                  ["Show Editor", "app.toggle-editor", ["<Primary>3"], true], null,
                  ["Fullscreen", "app.fullscreen", ["F11"], true]]],
        ["Window", [["Minimize", "app.minimize", [], true], ["Zoom", "app.zoom", [], true], null,
                    ["Bring All to Front", "app.bring-all-to-front", [], true]]],
        ["Help", [["Tavlo Docs", "app.docs", [], true]]]
    ])"));
    // The bar is shown in the window, above the page.
    EXPECT_GT(s["view_origin"][1].get<int>(), 0);
}

TEST(Window, MenuItemsAndKeysReachThePage) {
    App app;
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    app.exec_async(
        "const done = arguments[0]; window.menu = [];"
        "window.tavlo.listen('tavlo://menu', e => menu.push(e.payload)).then(done);");
    const json forwarded = {"settings",    "new-video",        "open-folder",  "projects",
                            "toggle-chat", "toggle-inspector", "toggle-editor"};
    for (const auto& id : forwarded) {
        ASSERT_EQ(app.control("action " + id.get<std::string>()), json({{"ok", true}}));
    }
    ASSERT_TRUE(wait_for([&] { return app.exec("return window.menu.length") == 7; }))
        << app.exec("return window.menu");
    EXPECT_EQ(app.exec("return window.menu"), forwarded);

    // The same through the keyboard, as a person presses the keys.
    app.exec("window.menu = []");
    app.xdo("windowactivate --sync %w");
    app.xdo("key --clearmodifiers ctrl+1 ctrl+2 ctrl+3 ctrl+comma ctrl+n ctrl+o ctrl+shift+p");
    ASSERT_TRUE(wait_for([&] { return app.exec("return window.menu.length") == 7; }))
        << app.exec("return window.menu");
    EXPECT_EQ(app.exec("return window.menu"),
              json({"toggle-chat", "toggle-inspector", "toggle-editor", "settings", "new-video",
                    "open-folder", "projects"}));
    // The Studio acted on the three toggles (each pane hidden once).
    EXPECT_EQ(app.exec("return ['chat', 'inspector', 'editor'].map(id => "
                       "document.getElementById(id).hidden)"),
              json({false, false, false}));

    // Help's item opens the documentation in the default browser; the standard ones are no page
    // events.
    app.control("action docs");
    ASSERT_TRUE(wait_for([&] { return !app.opened().empty(); }));
    EXPECT_EQ(app.opened(), std::vector<std::string>{"https://tavlo.app/docs"});
    EXPECT_EQ(app.exec("return window.menu.length"), 7);
}

TEST(Window, StandardMenuItemsActOnTheWindowAndTheTextFields) {
    App app;
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    pid_t server = app.state()["live_group"];
    auto value = [&] { return app.exec("return document.querySelector('#note-title').value"); };

    // Editing commands reach the focused text field of the page.
    app.click_at("#note-title");
    ASSERT_TRUE(
        wait_for([&] { return app.exec("return document.activeElement.id") == "note-title"; }));
    struct Edit {
        const char* action;
        const char* after;
    };
    for (auto [action, after] : {Edit{"select-all", "Tavlo"}, Edit{"cut", ""},
                                 Edit{"paste", "Tavlo"}, Edit{"undo", ""}, Edit{"redo", "Tavlo"}}) {
        app.control(std::string("action ") + action);
        EXPECT_TRUE(wait_for([&] { return value() == after; })) << action << ": " << value();
    }

    // F11 enters and leaves fullscreen, which the page hears about.
    app.exec_async(
        "const done = arguments[0]; window.seen = [];"
        "window.tavlo.listen('tavlo://fullscreen', e => seen.push(e.payload)).then(done);");
    app.xdo("windowactivate --sync %w");
    app.xdo("key F11");
    ASSERT_TRUE(wait_for([&] { return app.exec("return window.seen") == json({true}); }));
    app.xdo("key F11");
    ASSERT_TRUE(wait_for([&] { return app.exec("return window.seen") == json({true, false}); }));

    // Zoom, Minimize and Bring All to Front.
    app.control("action zoom");
    ASSERT_TRUE(wait_for([&] { return app.state()["maximized"] == true; }));
    app.control("action zoom");
    ASSERT_TRUE(wait_for([&] { return app.state()["maximized"] == false; }));
    app.control("action minimize");
    ASSERT_TRUE(wait_for([&] { return app.state()["minimized"] == true; }));
    app.control("action bring-all-to-front");
    ASSERT_TRUE(wait_for([&] { return app.state()["minimized"] == false; }));

    // About opens the about dialog.
    auto about_open = [&] {
        json t = app.state()["toplevels"];
        return std::find(t.begin(), t.end(), "GtkAboutDialog") != t.end();
    };
    app.control("action about");
    ASSERT_TRUE(wait_for(about_open)) << app.state()["toplevels"];
    // (It takes the focus; Escape closes it.)
    ASSERT_TRUE(wait_for([&] {
        app.xdo("key Escape");
        return !about_open();
    }));

    // Control+W hides the window and the server keeps running; Control+Q quits and stops it.
    app.control("present");
    app.xdo("windowactivate --sync %w");
    app.xdo("key ctrl+w");
    ASSERT_TRUE(wait_for([&] { return app.state()["visible"] == false; }));
    EXPECT_TRUE(process_alive(server));
    app.control("present");
    ASSERT_TRUE(wait_for([&] { return app.state()["visible"] == true; }));
    pid_t pid = app.app_pid();
    app.xdo("windowactivate --sync %w");
    app.xdo("key ctrl+q");
    ASSERT_TRUE(wait_for([&] { return !process_alive(pid); }));
    EXPECT_FALSE(process_alive(server));
}

TEST(Window, ContentProcessLostBeforeAnyBoot) {
    if (!can_hide_node())
        GTEST_SKIP() << "hiding the system's node needs a private mount namespace";
    App app(direct(true));
    ASSERT_TRUE(wait_for([&] { return boot_screen_shows(app, "Node 20 or newer is needed"); }))
        << app.stderr_text();
    app.control("kill-web");
    ASSERT_TRUE(wait_for([&] { return boot_screen_shows(app, "The Studio needs a reload"); }))
        << app.stderr_text();
    EXPECT_NE(
        app.stderr_text().find("[desktop] the web content process ended: reloading the Studio\n"),
        std::string::npos);
}

TEST(Window, ContentProcessLostAfterBootReloadsTheStudio) {
    App app(direct());
    std::string studio = app.wait_for_studio();
    ASSERT_FALSE(studio.empty()) << app.stderr_text();
    app.control("kill-web");
    ASSERT_TRUE(wait_for([&] {
        return app.stderr_text().find(
                   "[desktop] the web content process ended: reloading the Studio\n") !=
               std::string::npos;
    }));
    EXPECT_EQ(app.wait_for_studio(), studio);
}

TEST(Window, ServerKilledWhileStudioShows) {
    App app;
    std::string studio = app.wait_for_studio();
    ASSERT_FALSE(studio.empty()) << app.stderr_text();
    pid_t server = app.state()["live_group"];
    ASSERT_EQ(kill(server, SIGKILL), 0);
    // (How fast this happens is a figure of bench/window.)
    ASSERT_TRUE(wait_for([&] { return boot_screen_shows(app, "Tavlo couldn’t start"); }));
    EXPECT_EQ(app.text("#detail").rfind("The Tavlo server stopped (signal: 9 (SIGKILL)).", 0), 0u)
        << app.text("#detail");
    app.click("#retry");
    std::string again = app.wait_for_studio();
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again, studio);  // a fresh server
}

TEST(Window, WithoutNodeTheBootScreenAsksForIt) {
    if (!can_hide_node())
        GTEST_SKIP() << "hiding the system's node needs a private mount namespace";
    App app(without_node());
    ASSERT_TRUE(wait_for([&] { return boot_screen_shows(app, "Node 20 or newer is needed"); }))
        << app.stderr_text();
    EXPECT_EQ(app.exec("return document.querySelector('#card').className"),
              "card error needs-node");
    json rows =
        app.exec("return [...document.querySelectorAll('#steps .desc')].map(e => e.textContent)");
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(rows[0], "Reading your shell's PATH");
    std::string looking = rows[1];
    EXPECT_EQ(looking.rfind("Looking for Node 20+ · ", 0), 0u) << looking;
    EXPECT_NE(looking.find(" folders on PATH"), std::string::npos) << looking;
    EXPECT_NE(app.text("#detail").find("Node 20+ is needed"), std::string::npos)
        << app.text("#detail");
    app.click("#getnode");
    ASSERT_TRUE(wait_for([&] { return !app.opened().empty(); }));
    EXPECT_EQ(app.opened(), std::vector<std::string>{"https://nodejs.org/en/download"});
    EXPECT_EQ(app.state()["live_group"], 0);
}

TEST(Window, CloseHidesAndASecondLaunchRaisesTheWindow) {
    App app(direct());
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    pid_t server = app.state()["live_group"];
    app.control("minimize");
    ASSERT_TRUE(wait_for([&] { return app.state()["minimized"] == true; }));
    EXPECT_EQ(app.second_launch(), 0);
    ASSERT_TRUE(wait_for([&] { return app.state()["minimized"] == false; }));
    // The page repainted once after the restore.
    EXPECT_TRUE(wait_for([&] { return app.state()["repaints"] == 1; }));

    app.control("close");
    ASSERT_TRUE(wait_for([&] { return app.state()["visible"] == false; }));
    EXPECT_TRUE(process_alive(server));
    EXPECT_EQ(app.second_launch(), 0);
    ASSERT_TRUE(wait_for([&] { return app.state()["visible"] == true; }));
    EXPECT_EQ(app.state()["live_group"], server);

    // Activation while running (a launcher's "reopen") shows the window too.
    app.control("close");
    ASSERT_TRUE(wait_for([&] { return app.state()["visible"] == false; }));
    ASSERT_EQ(system("gdbus call --session --dest app.tavlo.Tavlo --object-path /app/tavlo/Tavlo "
                     "--method org.freedesktop.Application.Activate '{}' >/dev/null"),
              0);
    EXPECT_TRUE(wait_for([&] { return app.state()["visible"] == true; }));
}

TEST(Window, SecondLaunchHandsOverWithoutASessionBus) {
    Launch no_bus = direct();
    no_bus.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    App app(no_bus);
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    app.control("close");
    ASSERT_TRUE(wait_for([&] { return app.state()["visible"] == false; }));
    EXPECT_EQ(app.second_launch(), 0);
    EXPECT_TRUE(wait_for([&] { return app.state()["visible"] == true; }));
}

TEST(Window, FullscreenIsReportedOncePerChangeAndCloseLeavesItFirst) {
    App app;
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    app.exec_async(
        "const done = arguments[0]; window.seen = [];"
        "window.tavlo.listen('tavlo://fullscreen', e => seen.push(e.payload)).then(done);");
    app.control("fullscreen 1");
    ASSERT_TRUE(wait_for([&] { return app.text("#fullscreen") == "Fullscreen"; }));
    app.control("fullscreen 0");
    ASSERT_TRUE(wait_for([&] { return app.text("#fullscreen") == "Windowed"; }));
    // Events arrive in order, so a third change is the barrier: a repeat of either of the first
    // two would stand before it.
    app.control("fullscreen 1");
    ASSERT_TRUE(wait_for([&] { return app.exec("return window.seen.length") >= 3; }));
    EXPECT_EQ(app.exec("return window.seen"), json::array({true, false, true}));

    pid_t server = app.state()["live_group"];
    ASSERT_TRUE(wait_for([&] { return app.state()["fullscreen"] == true; }));
    app.control("close");
    ASSERT_TRUE(wait_for([&] { return app.state()["visible"] == false; }));
    EXPECT_EQ(app.state()["fullscreen"], false);
    EXPECT_TRUE(process_alive(server));
}

TEST(Window, QuitStopsTheServer) {
    App app(direct());
    ASSERT_FALSE(app.wait_for_studio().empty()) << app.stderr_text();
    pid_t server = app.state()["live_group"];
    ASSERT_TRUE(process_alive(server));
    EXPECT_TRUE(app.quit());
    int status = 0;
    ASSERT_EQ(waitpid(app.leader, &status, 0), app.leader);
    app.leader = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(process_alive(server));
}

}  // namespace
}  // namespace tavlo::e2e

// The command table: permissions per origin, argument checks, limits and the services' answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "shell.h"
#include "window/commands.h"
#include "window/rules.h"

namespace tavlo {

// Answers compare by their ok flag and value alone, so EXPECT_EQ on whole Answers works; PrintTo
// gives gtest a readable form such as "rejected \"command x not allowed\"" when an expectation
// fails.
bool operator==(const Answer& a, const Answer& b) {
    return a.ok == b.ok && a.value == b.value;
}
void PrintTo(const Answer& a, std::ostream* os) {
    *os << (a.ok ? "ok " : "rejected ") << a.value.dump();
}

namespace {

namespace fs = std::filesystem;
using shell_test::RecordingWindow;
using test::InlineRuntime;
using test::RecordingServices;
using test::ScriptedPickers;

// The origin the fixture grants in SetUp, through grant_studio with port 4810; the permission
// tests treat every other origin as ungranted.
const std::string STUDIO = "http://127.0.0.1:4810";

// ctx holds the fakes declared above it, and members are built in declaration order, so shell,
// window, services, pickers, runtime and caps exist before ctx takes them; moving ctx above them
// would hand it unbuilt objects.
struct Commands : ::testing::Test {
    Shell shell{std::string(64, 'a')};
    RecordingWindow window;
    RecordingServices services;
    ScriptedPickers pickers;
    InlineRuntime runtime;
    Capabilities caps;
    // Counts calls of the boot handler given to ctx; PermissionMatrix expects exactly one, from
    // the boot screen's row.
    int boots = 0;
    // The version "1.2.3" is what core:app:version answers; the lambda is the boot handler, and
    // the two null slots at the end are left empty here.
    CommandContext ctx{shell,
                       window,
                       services,
                       pickers,
                       runtime,
                       caps,
                       "1.2.3",
                       [this](Reply reply) {
                           // The handler answers at once, inside dispatch, so call() finds the
                           // answer before dispatch returns.
                           ++boots;
                           reply({true, nullptr});
                       },
                       nullptr,
                       nullptr};
    // Named with the process id, so test programs running side by side do not share or delete each
    // other's files.
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("tavlo-commands-" + std::to_string(getpid()));
        fs::create_directories(dir);
        // Every fixture test starts with the Studio origin on port 4810 granted; a test of its own
        // that grants the same port again sees that grant as already made.
        ASSERT_TRUE(grant_studio(caps, shell, 4810).ok());
        // OPEN_BUDGET is process-wide and outlives a test, so without clearing it the opens of one
        // test would count against the next.
        OPEN_BUDGET.recent.clear();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes one byte so the file exists as a regular file; the returned path is under dir and so
    // absolute whenever the system's temporary directory is.
    std::string touch(const std::string& name) {
        auto p = dir / name;
        std::ofstream(p) << "x";
        return p.string();
    }

    Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                const std::string& origin = STUDIO) {
        std::optional<Answer> got;
        dispatch(ctx, {command, std::move(args), origin}, [&](Answer a) {
            EXPECT_FALSE(got) << "answered twice";
            got = std::move(a);
        });
        EXPECT_TRUE(got) << command << " never answered";
        return got.value_or(Answer{false, "no answer"});
    }
};

// Builds the rejection an Answer carries: ok false and the message as its value.
Answer rejected(const std::string& text) {
    return {false, text};
}

TEST_F(Commands, PermissionMatrix) {
    struct Row {
        std::string origin;
        std::string command;
        bool allowed;
    };
    // The boot screen's origin, which may boot, open links, listen to events and read the version
    // but reaches none of the Studio's window or file commands.
    const std::string boot_screen = ASSET_ORIGIN;
    const std::vector<Row> rows = {
        {boot_screen, "boot", true},
        {boot_screen, "open_external", true},
        {boot_screen, "core:event:listen", true},
        {boot_screen, "core:app:version", true},
        {boot_screen, "pick_media", false},
        {boot_screen, "pick_folder", false},
        {boot_screen, "notify", false},
        {boot_screen, "set_title", false},
        {boot_screen, "is_fullscreen", false},
        {STUDIO, "boot", false},
        {STUDIO, "core:app:name", false},
        {STUDIO, "core:event:listen", true},
        {STUDIO, "core:event:emit", true},
        {STUDIO, "core:app:version", true},
        {STUDIO, "is_fullscreen", true},
        {STUDIO, "pick_media", true},
        {STUDIO, "pick_folder", true},
        {STUDIO, "set_title", true},
        // Another port of the loopback, another host or another scheme has been granted nothing.
        {"http://127.0.0.1:4811", "is_fullscreen", false},
        {"http://localhost:4810", "is_fullscreen", false},
        {"https://example.com", "core:event:listen", false},
        {"", "open_external", false},
    };
    // Every row sends the same arguments, covering event, url and title, so an allowed command
    // gets past its argument checks; notify has no body here, yet its rows expect "not allowed",
    // so the permission check comes before the argument check.
    for (const auto& r : rows) {
        Answer a =
            call(r.command, {{"event", "e"}, {"url", "mailto:a@b.c"}, {"title", "t"}}, r.origin);
        if (r.allowed) {
            EXPECT_TRUE(a.ok) << r.origin << " " << r.command << ": " << a.value.dump();
        } else {
            EXPECT_EQ(a, rejected("command " + r.command + " not allowed")) << r.origin;
        }
    }
    // Only the boot screen's boot row reaches the handler; the Studio's boot row is refused before
    // it.
    EXPECT_EQ(boots, 1);
    // Unknown commands are not found, whoever asks.
    for (const std::string& origin : {boot_screen, STUDIO}) {
        // An unknown command is "not found" rather than "not allowed" for either origin, so lookup
        // precedes the permission check.
        EXPECT_EQ(call("rm_rf", {}, origin), rejected("command rm_rf not found"));
    }
    EXPECT_EQ(call("core:app:version"), (Answer{true, "1.2.3"}));
}

TEST_F(Commands, UpdateCommandsReachTheUpdaterFromTheStudioOnly) {
    std::vector<std::string> ran;
    // The stubs record the order they run in; the asset-origin calls below must not add to it.
    ctx.update_check = [&](Reply reply) {
        ran.push_back("check");
        reply(Answer(nlohmann::ordered_json{{"status", "current"}}));
    };
    ctx.update_install = [&](Reply reply) {
        ran.push_back("install");
        reply({false, "No update to install"});
    };
    EXPECT_TRUE(call("update_check").ok);
    EXPECT_EQ(call("update_install"), rejected("No update to install"));
    // The boot screen's origin is refused both update commands before the updater is reached,
    // which the final check of ran confirms.
    for (const char* c : {"update_check", "update_install"}) {
        EXPECT_EQ(call(c, {}, ASSET_ORIGIN),
                  rejected(std::string("command ") + c + " not allowed"));
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"check", "install"}));
}

TEST_F(Commands, GrantStudio) {
    // SetUp already granted port 4810, so this second grant succeeds without adding a capability,
    // leaving one.
    EXPECT_TRUE(grant_studio(caps, shell, 4810).ok());  // the second grant adds nothing
    ASSERT_EQ(caps.added.size(), 1u);
    const Capability& c = caps.added[0];
    EXPECT_EQ(c.id, "studio-4810");
    EXPECT_EQ(c.origin, STUDIO);
    EXPECT_EQ(c.window, "main");
    EXPECT_EQ(c.permissions,
              (std::vector<std::string>{"core:event:default", "allow-pick-folder",
                                        "allow-pick-media", "allow-open-external", "allow-notify",
                                        "allow-set-title", "allow-reveal-path", "allow-open-media",
                                        "allow-is-fullscreen", "core:app:allow-version",
                                        "allow-update-check", "allow-update-install"}));

    // A failed addition leaves the port ungranted, so a later boot tries again.
    ASSERT_TRUE(add_capability(caps, {"studio-4900", "http://x", "main", {}}).ok());
    // A capability with the id studio-4900 is added first, so grant_studio(4900) collides on the
    // id; the port then stays out of granted_ports, which still holds only 4810.
    EXPECT_EQ(grant_studio(caps, shell, 4900).error().text,
              "capability studio-4900 exists already");
    EXPECT_EQ(shell.granted_ports, (std::set<std::uint16_t>{4810}));
    // A permission name that does not exist fails the whole addition.
    EXPECT_EQ(add_capability(caps, {"x", "http://x", "main", {"allow-format-disk"}}).error().text,
              "permission allow-format-disk not found");
    // Deny wins over allow.
    ASSERT_TRUE(add_capability(
                    caps, {"d", "http://127.0.0.1:5000", "main", {"allow-notify", "deny-notify"}})
                    .ok());
    // The same capability both allows and denies notify, and the answer is refused.
    EXPECT_FALSE(command_allowed(caps, "http://127.0.0.1:5000", "main", "notify"));
    // The Studio's capability names the window "main", so another window with the same origin is
    // allowed nothing.
    EXPECT_FALSE(command_allowed(caps, STUDIO, "other", "notify"));
}

// Every permission a capability may name: "allow-"/"deny-" for each of the program's eleven
// commands, and the bridge's own: "core:default", each group's default and each command's allow.
// Anything else is refused, and each of them allows exactly its commands.
TEST(Permissions, ExistExactlyForTheCommands) {
    // Eleven commands with an allow and a deny each make 22 entries; the bridge adds core:default,
    // two group defaults and six single allows, 31 in all.
    const std::vector<std::string> known = {"allow-boot",
                                            "deny-boot",
                                            "allow-is-fullscreen",
                                            "deny-is-fullscreen",
                                            "allow-notify",
                                            "deny-notify",
                                            "allow-open-external",
                                            "deny-open-external",
                                            "allow-open-media",
                                            "deny-open-media",
                                            "allow-pick-folder",
                                            "deny-pick-folder",
                                            "allow-pick-media",
                                            "deny-pick-media",
                                            "allow-reveal-path",
                                            "deny-reveal-path",
                                            "allow-set-title",
                                            "deny-set-title",
                                            "allow-update-check",
                                            "deny-update-check",
                                            "allow-update-install",
                                            "deny-update-install",
                                            "core:default",
                                            "core:event:default",
                                            "core:event:allow-listen",
                                            "core:event:allow-unlisten",
                                            "core:event:allow-emit",
                                            "core:event:allow-emit-to",
                                            "core:app:default",
                                            "core:app:allow-version",
                                            "core:app:allow-name"};
    for (const std::string& p : known) EXPECT_TRUE(permission_exists(p)) << p;
    // Near misses are refused: an underscore for the hyphen, a deny form for the bridge, and a
    // permission under the wrong group.
    for (const char* p : {"", "allow-", "allow-rm-rf", "allow-pick_folder", "allow-core-default",
                          "deny-core:default", "core:event:deny-listen", "core:event:allow-name",
                          "core:app:allow-listen", "core:window:default", "core:app:allow-emit-to"})
        EXPECT_FALSE(permission_exists(p)) << p;

    // What one permission allows, granted alone to an origin of its own.
    struct Row {
        std::string permission;
        std::vector<std::string> allows;
    };
    // The commands each lone permission is checked against, including some it must not allow.
    const std::vector<std::string> all = {"core:event:listen",
                                          "core:event:unlisten",
                                          "core:event:emit",
                                          "core:event:emit_to",
                                          "core:app:version",
                                          "core:app:name",
                                          "boot",
                                          "update_install"};
    const std::vector<Row> rows = {
        {"core:default",
         {"core:event:listen", "core:event:unlisten", "core:event:emit", "core:event:emit_to",
          "core:app:version", "core:app:name"}},
        {"core:event:default",
         {"core:event:listen", "core:event:unlisten", "core:event:emit", "core:event:emit_to"}},
        {"core:event:allow-emit-to", {"core:event:emit_to"}},
        {"core:app:default", {"core:app:version", "core:app:name"}},
        {"core:app:allow-name", {"core:app:name"}},
        {"allow-boot", {"boot"}},
        {"allow-update-install", {"update_install"}},
    };
    Capabilities caps;
    // Each row gets its own port, 6001 upward, and its id is its permission's name, so no two
    // capabilities share an origin or an id and one row's grant cannot leak into another's.
    int port = 6000;
    for (const Row& r : rows) {
        const std::string origin = std::string("http://127.0.0.1:").append(std::to_string(++port));
        ASSERT_TRUE(add_capability(caps, {r.permission, origin, "main", {r.permission}}).ok());
        for (const std::string& c : all) {
            const bool expected = std::find(r.allows.begin(), r.allows.end(), c) != r.allows.end();
            EXPECT_EQ(command_allowed(caps, origin, "main", c), expected)
                << r.permission << " " << c;
        }
    }
}

TEST_F(Commands, ArgumentsAreChecked) {
    // A missing argument, an argument of the wrong type and an array in place of an object each
    // get their own message, and none of them reaches the services, as the empty notified list
    // shows.
    EXPECT_EQ(call("notify", {{"title", "t"}}), rejected("command notify needs the argument body"));
    EXPECT_EQ(call("set_title", {{"title", 5}}),
              rejected("command set_title: the argument title must be a string"));
    EXPECT_EQ(call("open_media", nlohmann::json::array()),
              rejected("command open_media needs the argument path"));
    EXPECT_TRUE(services.notified.empty());
}

// Titles are trimmed of spaces including U+3000, U+00A0, U+2029 and newlines; a title that trims
// to nothing becomes "Tavlo", and 130 characters are cut to 120.
TEST_F(Commands, TitlesAndNotificationsAreCutInCharacters) {
    const std::pair<std::string, std::string> titles[] = {
        {"   ", "Tavlo"},
        {"  My Film  ", "My Film"},
        {"\u3000\u00a0Film\u2029\n", "Film"},
        {std::string(130, 'x'), std::string(120, 'x')},
    };
    for (const auto& [in, out] : titles) {
        EXPECT_TRUE(call("set_title", {{"title", in}}).ok);
        EXPECT_EQ(window.title, out);
    }
    // The window's own error text becomes the rejection.
    window.title_answer = Error{"window", "the window is gone"};
    EXPECT_EQ(call("set_title", {{"title", "x"}}), rejected("the window is gone"));

    // 121 emoji of four UTF-8 bytes each make 484 bytes; the cut counts characters, so 120 emoji
    // or 480 bytes remain and no code point is split, while the 500-byte body is cut to 400.
    std::string emoji;
    for (int i = 0; i < 121; ++i) emoji += "\U0001F3AC";
    EXPECT_TRUE(call("notify", {{"title", emoji}, {"body", std::string(500, 'b')}}).ok);
    ASSERT_EQ(services.notified.size(), 1u);
    EXPECT_EQ(services.notified[0].first, emoji.substr(0, 120 * 4));
    EXPECT_EQ(services.notified[0].second, std::string(400, 'b'));
    services.answer = Error{"notify", "no notification server"};
    EXPECT_EQ(call("notify", {{"title", "t"}, {"body", "b"}}), rejected("no notification server"));
}

TEST_F(Commands, OpenExternal) {
    EXPECT_TRUE(call("open_external", {{"url", "mailto:hello@example.com"}}).ok);
    EXPECT_TRUE(call("open_external", {{"url", "HTTPS://Example.COM"}}).ok);
    EXPECT_EQ(services.opened,
              (std::vector<std::string>{"mailto:hello@example.com", "https://example.com/"}));
    EXPECT_EQ(call("open_external", {{"url", "http://example.com/"}}),
              rejected("won't open http links"));
    EXPECT_EQ(call("open_external", {{"url", "file:///etc/passwd"}}),
              rejected("won't open file links"));
    EXPECT_EQ(call("open_external", {{"url", ""}}), rejected("not a URL"));
    services.answer = Error{"open", "no handler for https"};
    EXPECT_EQ(call("open_external", {{"url", "https://example.com"}}),
              rejected("no handler for https"));
    services.answer = {};

    // Never an address with the token; and a script calling in a loop is held to the budget.
    EXPECT_EQ(call("open_external", {{"url", "https://example.com/?t=" + shell.token}}),
              rejected("won't open an address that carries the token"));
    // Filling the budget with OPENS_PER_SECOND times an hour ahead keeps every slot inside the
    // current second, so the next open is refused.
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    OPEN_BUDGET.recent.assign(OPENS_PER_SECOND, later);
    EXPECT_EQ(call("open_external", {{"url", "https://example.com/more"}}),
              rejected("too many addresses at once"));
    // Three reached the service: the two opens above and the one whose service answered with an
    // error; the token and budget refusals never got there.
    EXPECT_EQ(services.opened.size(), 3u);
}

TEST(OpenBudget, AtMostThreeAddressesWithinAnySecond) {
    using std::chrono::milliseconds;
    OpenBudget budget;
    const auto t0 = std::chrono::steady_clock::now();
    // The budget slides over the last 1000 ms: at 999 the take at 0 still counts, at 1000 it has
    // left. Refusals take no slot, as 1100 shows: the window holds 200 and 1000, and recording the
    // refusal at 1050 would have made it three.
    const std::pair<int, bool> takes[] = {
        {0, true},     {100, true},  {200, true},  {300, false},  // three within the last second
        {999, false},  {1000, true},                              // the first has left the second
        {1050, false}, {1100, true}, {1200, true}, {5000, true},
    };
    for (const auto& [at, allowed] : takes)
        EXPECT_EQ(take_open(budget, t0 + milliseconds(at)), allowed) << at << " ms";
}

TEST_F(Commands, VideoFilesMediaAndReveal) {
    std::string mov = touch("clip.MOV");
    std::string webm = touch("clip.webm");
    std::string bak = touch("clip.mov.bak");
    std::string hidden = touch(".mp4");
    std::string text = touch("notes.txt");
    fs::create_directory(dir / "folder.mp4");
    fs::create_symlink(mov, dir / "link.mp4");

    // The extension is matched without regard to case, and a symlink counts by its target; webm, a
    // trailing .bak, a bare ".mp4" name, a folder, a missing file and a relative path are all
    // refused.
    EXPECT_TRUE(is_video_file(mov));
    EXPECT_TRUE(is_video_file((dir / "link.mp4").string()));
    EXPECT_FALSE(is_video_file(webm));
    EXPECT_FALSE(is_video_file(bak));
    EXPECT_FALSE(is_video_file(hidden));
    EXPECT_FALSE(is_video_file((dir / "folder.mp4").string()));
    EXPECT_FALSE(is_video_file((dir / "missing.mp4").string()));
    EXPECT_FALSE(is_video_file(fs::relative(mov).string()));

    EXPECT_TRUE(call("open_media", {{"path", mov}}).ok);
    EXPECT_EQ(services.opened, std::vector<std::string>{"file://" + mov});
    EXPECT_EQ(call("open_media", {{"path", webm}}), rejected("not a video file"));

    // A folder and a video file are both revealed; the plain text file and a relative path get
    // "not a folder".
    EXPECT_TRUE(call("reveal_path", {{"path", dir.string()}}).ok);
    EXPECT_TRUE(call("reveal_path", {{"path", mov}}).ok);
    EXPECT_EQ(services.revealed, (std::vector<std::string>{dir.string(), mov}));
    EXPECT_EQ(call("reveal_path", {{"path", text}}), rejected("not a folder"));
    EXPECT_EQ(call("reveal_path", {{"path", "relative"}}), rejected("not a folder"));
}

TEST_F(Commands, PickersAnswerOnAWorker) {
    EXPECT_EQ(call("pick_media"), (Answer{true, nlohmann::json::array()}));
    EXPECT_EQ(call("pick_folder"), (Answer{true, nullptr}));
    // The media picker offers one filter of 20 extensions, from mp4 to cube.
    EXPECT_EQ(pickers.seen_filter.name, "Footage, music, images and LUTs");
    EXPECT_EQ(pickers.seen_filter.extensions.size(), 20u);
    EXPECT_EQ(pickers.seen_filter.extensions.front(), "mp4");
    EXPECT_EQ(pickers.seen_filter.extensions.back(), "cube");

    // Plain paths are kept, file URLs are percent-decoded and may name localhost, while other
    // hosts and schemes are dropped; invalid UTF-8, raw or percent-encoded, is replaced.
    pickers.files = std::vector<std::string>{"/a/b.mp4",
                                             "file:///c/d%20e.mov",
                                             "file://localhost/f.png",
                                             "file://elsewhere/g.png",
                                             "sftp://host/h.mp4",
                                             "/bad\xff.mp4",
                                             "file:///cut%E2%82.mov"};
    // One U+FFFD for each maximal invalid sequence, as the server's log lines get.
    EXPECT_EQ(
        call("pick_media"),
        (Answer{true, {"/a/b.mp4", "/c/d e.mov", "/f.png", "/bad\uFFFD.mp4", "/cut\uFFFD.mov"}}));
    pickers.folder = "file:///home/me/Footage";
    EXPECT_EQ(call("pick_folder"), (Answer{true, "/home/me/Footage"}));
    pickers.folder = "sftp://host/x";
    EXPECT_EQ(call("pick_folder"), (Answer{true, nullptr}));

    // The empty list and null are what a cancelled dialog gives, so the page cannot tell a failure
    // from a cancel.
    pickers.throws = true;  // a failing worker answers like a cancelled dialog
    EXPECT_EQ(call("pick_media"), (Answer{true, nlohmann::json::array()}));
    EXPECT_EQ(call("pick_folder"), (Answer{true, nullptr}));
    // Seven pick calls in this test, each run through the runtime's blocking worker.
    EXPECT_EQ(runtime.blocking, 7);
}

TEST_F(Commands, FullscreenQueryAndEvents) {
    window.fullscreen = true;
    EXPECT_EQ(call("is_fullscreen"), (Answer{true, true}));
    // When the window cannot be asked, the answer is false rather than an error.
    window.can_ask = false;
    EXPECT_EQ(call("is_fullscreen"), (Answer{true, false}));
    // The event name and payload reach the window unchanged.
    EXPECT_TRUE(call("core:event:emit", {{"event", "studio-ping"}, {"payload", {{"n", 1}}}}).ok);
    ASSERT_EQ(window.events.size(), 1u);
    EXPECT_EQ(window.events[0].first, "studio-ping");
    EXPECT_EQ(window.events[0].second, (nlohmann::json{{"n", 1}}));
}

}  // namespace
}  // namespace tavlo

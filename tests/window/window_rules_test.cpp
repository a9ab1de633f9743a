// The navigation policy, the reload guard, process recovery and the window-event actions, against
// a recording window.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes.h"
#include "shell.h"
#include "text.h"
#include "window/rules.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using shell_test::RecordingWindow;
using test::RecordingServices;

// Every token variant in these tests is built from this one (64 b's, upper case, one character
// short, a percent escape in front), so only an exact match of these 64 characters counts as the
// token.
const std::string TOKEN(64, 'a');

// One row of the table: the address, the Studio port the shell knows (0 before any boot), the
// preview port (0 while none is known), nav_policy's expected verdict and whether is_studio_reload
// must count the address as a reload of the Studio page.
struct NavCase {
    std::string url;
    std::uint16_t port;
    std::uint16_t preview;
    NavVerdict verdict;
    bool reload;
};

// Read off the table: only the Studio root whose fragment is exactly "token=" plus the token
// stays, whatever the scheme's case. The root with no fragment, a wrong or extended token
// fragment, or index.html with a query is blocked yet still counts as a Studio reload. Another
// path, another host, user info or another port is neither. https and mailto go outside, and http
// elsewhere is blocked outright.
TEST(NavPolicy, EveryRule) {
    const std::string T = TOKEN;
    const std::vector<NavCase> cases = {
        {"http://127.0.0.1:4810/#token=" + T, 4810, 0, NavVerdict::Allow, true},
        {"HTTP://127.0.0.1:4810/#token=" + T, 4810, 0, NavVerdict::Allow, true},
        {"http://127.0.0.1:4810/", 4810, 0, NavVerdict::Block, true},
        {"http://127.0.0.1:4810", 4810, 0, NavVerdict::Block, true},
        {"http://127.0.0.1:4810/#token=" + std::string(64, 'b'), 4810, 0, NavVerdict::Block, true},
        {"http://127.0.0.1:4810/#token=" + T + "&x=1", 4810, 0, NavVerdict::Block, true},
        {"http://127.0.0.1:4810/#x&token=" + T, 4810, 0, NavVerdict::Block, true},
        {"http://127.0.0.1:4810/index.html?a=b", 4810, 0, NavVerdict::Block, true},
        {"http://127.0.0.1:4810/other.html", 4810, 0, NavVerdict::Block, false},
        {"http://localhost:4810/#token=" + T, 4810, 0, NavVerdict::Block, false},
        {"http://user@127.0.0.1:4810/#token=" + T, 4810, 0, NavVerdict::Block, false},
        {"http://u:p@127.0.0.1:4810/", 4810, 0, NavVerdict::Block, false},
        {"https://127.0.0.1:4810/#token=" + T, 4810, 0, NavVerdict::OpenOutside, false},
        {"http://127.0.0.1:4811/#token=" + T, 4810, 0, NavVerdict::Block, false},
        // Export downloads stay, without a fragment only.
        {"http://127.0.0.1:4810/api/export/file?name=a.mp4", 4810, 0, NavVerdict::Allow, false},
        {"http://127.0.0.1:4810/api/export/file#x", 4810, 0, NavVerdict::Block, false},
        // Before any boot every loopback address is blocked and nothing is a reload.
        {"http://127.0.0.1:4810/#token=" + T, 0, 0, NavVerdict::Block, false},
        {"http://127.0.0.1:4810/", 0, 0, NavVerdict::Block, false},
        // The preview page, only when a preview port is known.
        {"http://127.0.0.1:4811/preview.html", 4810, 4811, NavVerdict::Allow, false},
        {"http://127.0.0.1:4811/preview.html?t=1#f", 4810, 4811, NavVerdict::Allow, false},
        {"http://127.0.0.1:4811/other.html", 4810, 4811, NavVerdict::Block, false},
        {"http://127.0.0.1:4811/preview.html", 4810, 0, NavVerdict::Block, false},
        {"about:blank", 4810, 0, NavVerdict::Allow, false},
        {"about:srcdoc", 0, 0, NavVerdict::Allow, false},
        {"about:config", 4810, 0, NavVerdict::Block, false},
        {"tavlo://localhost/index.html", 0, 0, NavVerdict::Allow, false},
        {"tavlo://localhost/index.html#error=The%20server%20stopped", 4810, 0, NavVerdict::Allow,
         false},
        {"tavlo://elsewhere/index.html", 0, 0, NavVerdict::Block, false},
        {"https://example.com/docs", 4810, 0, NavVerdict::OpenOutside, false},
        {"mailto:hello@example.com", 4810, 0, NavVerdict::OpenOutside, false},
        {"https:///no-host", 4810, 0, NavVerdict::Block, false},
        {"http://example.com/", 4810, 0, NavVerdict::Block, false},
        {"file:///etc/passwd", 4810, 0, NavVerdict::Block, false},
        {"javascript:alert(1)", 4810, 0, NavVerdict::Block, false},
        {"data:text/html,hi", 4810, 0, NavVerdict::Block, false},
        {"not a url", 4810, 0, NavVerdict::Block, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nav_policy(c.url, c.port, c.preview, T), c.verdict)
            << c.url << " port " << c.port;
        // is_studio_reload takes no token, so a right and a wrong token count alike; with port 0
        // nothing is a reload.
        EXPECT_EQ(is_studio_reload(c.url, c.port), c.reload) << c.url << " port " << c.port;
    }
    // An empty token never lets the Studio page stay.
    EXPECT_EQ(nav_policy("http://127.0.0.1:4810/#token=", 4810, 0, ""), NavVerdict::Block);
}

// origin_of keeps scheme, host and any port other than the scheme's default, dropping path, query
// and fragment; addresses without a host give nullopt.
TEST(Urls, OriginsFragmentsAndRedaction) {
    EXPECT_EQ(origin_of("http://127.0.0.1:4810/x?y#z"), "http://127.0.0.1:4810");
    EXPECT_EQ(origin_of("tavlo://localhost/index.html#reload=1"), "tavlo://localhost");
    EXPECT_EQ(origin_of("http://127.0.0.1:80/"), "http://127.0.0.1");
    EXPECT_EQ(origin_of("about:blank"), std::nullopt);
    EXPECT_EQ(origin_of(""), std::nullopt);

    // with_fragment replaces an existing fragment rather than adding a second one.
    EXPECT_EQ(with_fragment("tavlo://localhost/index.html", "reload=1"),
              "tavlo://localhost/index.html#reload=1");
    EXPECT_EQ(with_fragment("tavlo://localhost/index.html#error=x", "reload=1"),
              "tavlo://localhost/index.html#reload=1");

    // The token in upper case shows that redaction ignores case.
    std::string upper = TOKEN;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string studio = "http://127.0.0.1:4810/";
    // Each pair is an address and how it must be logged. Any parameter named token loses its
    // value, in the query or the fragment, whatever that value is. The token itself is replaced
    // wherever it appears, in any case or with a percent escape. Names that merely contain
    // "token", and text one character short of the token, stay untouched.
    const std::pair<std::string, std::string> redactions[] = {
        {studio + "#token=" + TOKEN, studio + "#token=…"},
        {studio + "#a=1&token=" + TOKEN + "&b=2", studio + "#a=1&token=…&b=2"},
        {studio + "api/export/file?name=a.mp4&token=" + TOKEN,
         studio + "api/export/file?name=a.mp4&token=…"},
        {studio + "?token=q#token=r", studio + "?token=…#token=…"},  // whatever the value
        {"https://example.com/" + TOKEN + "/x?t=" + upper, "https://example.com/…/x?t=…"},
        {"https://example.com/?t=%61" + TOKEN.substr(1), "https://example.com/?t=…"},
        {"https://example.com/?tokens=1#x=token=2", "https://example.com/?tokens=1#x=token=2"},
        {studio + "?a=" + TOKEN.substr(1), studio + "?a=" + TOKEN.substr(1)},
        {"tavlo://localhost/#error=x", "tavlo://localhost/#error=x"},
    };
    for (const auto& [url, logged] : redactions) EXPECT_EQ(redact_token(url, TOKEN), logged) << url;
}

// Only a click or a key press sends an address to the desktop's programs, and never one that
// carries the token.
TEST(Opener, NeedsAGestureAndNeverHandsOutTheToken) {
    // The address, whether a click or key press asked for it, whether exactly one open must be
    // recorded, and the exact stderr text ("" for none).
    struct Case {
        std::string url;
        bool gesture;
        bool opened;
        std::string logged;
    };
    // An address the policy would never open outside is dropped without a log line. A gesture-less
    // or token-carrying one is refused with a line, and that line is itself redacted.
    const Case cases[] = {
        {"https://example.com/a", true, true, ""},
        {"mailto:team@example.com", true, true, ""},
        {"https://example.com/a", false, false,
         "[desktop] not opening https://example.com/a: no click asked for it\n"},
        {"https://example.com/?t=" + TOKEN, true, false,
         "[desktop] not opening https://example.com/?t=…: it carries the token\n"},
        {"http://example.com/", true, false, ""},  // never opened outside: dropped
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so `opened` counts that case alone.
        RecordingServices services;
        testing::internal::CaptureStderr();
        open_outside(services, c.url, TOKEN, c.gesture);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.url;
        EXPECT_EQ(services.opened.size(), c.opened ? 1u : 0u) << c.url;
    }
}

// The guard functions take the time as an argument, so t0 plus fixed offsets steps the clock
// without waiting. studio is where a passing reload goes. notice is the boot screen with
// "#reload=1", where a refused one lands.
struct GuardTest : ::testing::Test {
    Shell shell{TOKEN};
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    const std::string studio = "http://127.0.0.1:4810/#token=" + TOKEN;
    const std::string notice = "tavlo://localhost/index.html#reload=1";
    void SetUp() override {
        shell.boot_url = "tavlo://localhost/index.html";
        shell.port = 4810;
    }
};

// The 5 s window is measured from the last reload that passed: 4.9 s is refused, and exactly 5.0 s
// is no longer within it. The third passes at 5 s, so the fourth, 5 s after it, passes too.
TEST_F(GuardTest, SecondReloadWithinFiveSecondsShowsTheNotice) {
    auto first = reload_guard(shell, t0);
    EXPECT_EQ(first.target, studio);
    EXPECT_EQ(first.message, "reloading the Studio with its token");
    auto second = reload_guard(shell, t0 + 4900ms);
    EXPECT_EQ(second.target, notice);
    EXPECT_EQ(second.message, "reloads asked too often: showing Reload the Studio");
    // The refused reload did not move the guard's memory: 5 s after the first, it passes again.
    auto third = reload_guard(shell, t0 + 5000ms);
    EXPECT_EQ(third.target, studio);
    EXPECT_EQ(reload_guard(shell, t0 + 10000ms).target, studio);
}

// Before a boot there is no Studio address, so even a passing recovery goes to notice. Only the
// message tells a pass ("reloading the Studio") from a refusal ("showing Reload the Studio").
TEST_F(GuardTest, ProcessRecovery) {
    shell.port = 0;
    auto before_boot = process_recovery(shell, t0);
    EXPECT_EQ(before_boot.target, notice);
    EXPECT_EQ(before_boot.message, "reloading the Studio");
    auto again = process_recovery(shell, t0 + 1s);
    EXPECT_EQ(again.target, notice);
    EXPECT_EQ(again.message, "showing Reload the Studio");
    // After a boot the port stays known, even once its server has gone.
    shell.port = 4810;
    // Six seconds after the first recovery, the crash passes again and now reaches the Studio,
    // because the port is set.
    auto after_boot = process_recovery(shell, t0 + 6s);
    EXPECT_EQ(after_boot.target, studio);
    EXPECT_EQ(after_boot.message, "reloading the Studio");
    // A studio reload right after a crash counts as the second event.
    EXPECT_EQ(reload_guard(shell, t0 + 7s).target, notice);
    // Without a boot screen address there is nowhere to go.
    shell.boot_url.reset();
    EXPECT_EQ(process_recovery(shell, t0 + 8s).target, std::nullopt);
}

// decide_navigation answers true to let the web view go on and false to cancel. The external https
// address with a gesture is opened outside and still logged as blocked for this window. The plain
// http one is never opened. The wrong-token Studio address is blocked, logged redacted, and, being
// a Studio reload, schedules the guarded reload through `defer`.
TEST_F(GuardTest, NavigationHandler) {
    RecordingWindow window;
    RecordingServices services;
    std::vector<std::function<void()>> later;
    // Collecting the tasks instead of running them lets the test show that no navigation starts
    // inside the handler.
    auto defer = [&](std::function<void()> task) { later.push_back(std::move(task)); };

    EXPECT_TRUE(decide_navigation(shell, window, services, defer, studio, false));
    EXPECT_TRUE(decide_navigation(shell, window, services, defer, "about:blank", false));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(decide_navigation(shell, window, services, defer, "https://example.com/a", true));
    EXPECT_FALSE(decide_navigation(shell, window, services, defer, "http://example.com/", true));
    EXPECT_FALSE(decide_navigation(shell, window, services, defer,
                                   "http://127.0.0.1:4810/#token=wrong", false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(services.opened, std::vector<std::string>{"https://example.com/a"});
    EXPECT_NE(err.find("[desktop] blocked navigation to https://example.com/a\n"),
              std::string::npos);
    EXPECT_NE(err.find("[desktop] blocked navigation to http://127.0.0.1:4810/#token=…\n"),
              std::string::npos);

    // Only the studio reload started a navigation, and only after the handler answered.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(window.navigations.empty());
    testing::internal::CaptureStderr();
    // Running the deferred task applies the reload guard: it logs the guard's message and
    // navigates to studio.
    later[0]();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[desktop] reloading the Studio with its token\n");
    EXPECT_EQ(window.navigations, std::vector<std::string>{studio});

    // The blocked line never carries the token, whatever the address.
    testing::internal::CaptureStderr();
    // A non-root path carrying the token is blocked; only the absence of the token in the log is
    // checked here.
    decide_navigation(shell, window, services, defer, "http://127.0.0.1:4810/x#token=" + TOKEN,
                      false);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(TOKEN), std::string::npos);
}

TEST_F(GuardTest, ContentProcessEndedBeforeBoot) {
    shell.port = 0;
    RecordingWindow window;
    testing::internal::CaptureStderr();
    // Before a boot, the log line pairs the cause with process_recovery's message, and the window
    // goes to the boot screen notice.
    on_web_process_terminated(shell, window);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[desktop] the web content process ended: reloading the Studio\n");
    EXPECT_EQ(window.navigations, std::vector<std::string>{notice});
}

TEST(WindowEvents, FullscreenIsReportedOncePerChange) {
    // FULLSCREEN_SENT is shared state that outlives a test; resetting it makes the first call
    // report, as the first resize does.
    FULLSCREEN_SENT = 0;
    RecordingWindow window;
    report_fullscreen(window);  // the first resize always reports
    report_fullscreen(window);
    window.fullscreen = true;
    report_fullscreen(window);
    report_fullscreen(window);
    window.fullscreen = false;
    report_fullscreen(window);
    window.can_ask = false;
    report_fullscreen(window);
    // Six calls give three events: the first report, then one per change. Repeats of the same
    // state send nothing, nor does the call on a window that cannot be asked.
    ASSERT_EQ(window.events.size(), 3u);
    std::vector<nlohmann::json> payloads;
    for (auto& [event, payload] : window.events) {
        EXPECT_EQ(event, "tavlo://fullscreen");
        payloads.push_back(payload);
    }
    EXPECT_EQ(payloads, (std::vector<nlohmann::json>{false, true, false}));
}

TEST(WindowEvents, RepaintRunsOnceAfterRestore) {
    // WAS_MINIMIZED is shared state like FULLSCREEN_SENT. The script must run once, on the first
    // call that sees the window no longer minimized, and neither while minimized nor on later
    // calls.
    WAS_MINIMIZED = false;
    RecordingWindow window;
    repaint_after_restore(window);  // never minimized: nothing
    window.minimized = true;
    repaint_after_restore(window);
    repaint_after_restore(window);
    window.minimized = false;
    repaint_after_restore(window);
    repaint_after_restore(window);
    EXPECT_EQ(window.scripts, std::vector<std::string>{REPAINT_SCRIPT});
}

// Runs the one wait or timer the window holds, as the window manager or the clock would.
void end_wait(std::vector<RecordingWindow::Wait>& waits, std::chrono::milliseconds expected) {
    // The wait's continuation is moved out and the list cleared before it runs, so anything it
    // schedules stays for the next end_wait and is not wiped.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits.front().time, expected);
    auto then = std::move(waits.front().then);
    waits.clear();
    then();
}

// A windowed window is hidden at once, and one that cannot be asked gets no request at all. A
// fullscreen one is hidden only after two steps, each checked by running it by hand.
TEST(WindowEvents, HideLeavesFullscreenFirst) {
    auto windowed = std::make_shared<RecordingWindow>();
    hide_main(windowed);
    EXPECT_EQ(windowed->requests_now(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(windowed->windowed_waits.empty());

    auto unknown = std::make_shared<RecordingWindow>();
    unknown->can_ask = false;
    hide_main(unknown);
    EXPECT_TRUE(unknown->requests_now().empty());
    EXPECT_TRUE(unknown->windowed_waits.empty());

    // In fullscreen: leave it, wait for the window's report (3 s at most), settle 250 ms, hide.
    auto full = std::make_shared<RecordingWindow>();
    full->fullscreen = true;
    hide_main(full);
    EXPECT_EQ(full->requests_now(), std::vector<std::string>{"leave-fullscreen"});
    EXPECT_TRUE(full->timers.empty());
    end_wait(full->windowed_waits, 3000ms);
    // After the window reports leaving fullscreen, only the 250 ms timer is pending; hide must not
    // have been requested yet.
    EXPECT_EQ(full->requests_now().size(), 1u) << "hidden before the transition settled";
    end_wait(full->timers, 250ms);
    EXPECT_EQ(full->requests_now(), (std::vector<std::string>{"leave-fullscreen", "hide"}));
}

}  // namespace
}  // namespace tavlo

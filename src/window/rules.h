// The main window's rules: which addresses stay in the window, the reload guard, recovery after
// the web content process ended, and the fullscreen, repaint and hide actions of window events.
// Everything here talks to the window through platform/app.h only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.h"
#include "window/url.h"

namespace tavlo {

struct Shell;

// The custom scheme and host the embedded boot screen is served under.
inline constexpr const char* ASSET_SCHEME = "tavlo";
inline constexpr const char* ASSET_ORIGIN = "tavlo://localhost";
inline constexpr const char* BOOT_SCREEN_URL = "tavlo://localhost/index.html";

// Two studio reloads closer together than this count as a reload loop.
inline constexpr std::chrono::milliseconds RELOAD_EVERY{5000};

// Run in the page after a restore from minimized: one frame on its own compositing layer, a
// forced layout, then a resize event so the page redraws and re-measures.
inline constexpr const char* REPAINT_SCRIPT =
    "requestAnimationFrame(()=>{const d=document.documentElement;d.style.transform='translateZ(0)';"
    "void d.offsetHeight;requestAnimationFrame(()=>{d.style.transform='';dispatchEvent(new "
    "Event('resize'));});})";

// The fullscreen state last reported to the page: 0 nothing yet, 1 windowed, 2 fullscreen.
inline std::atomic<std::uint8_t> FULLSCREEN_SENT{0};
// The main window was seen minimized and has not been repainted since.
inline std::atomic<bool> WAS_MINIMIZED{false};

enum class NavVerdict { Allow, OpenOutside, Block };

// mailto, or https with a host.
bool externally_openable(const std::string& url);
NavVerdict nav_policy(const std::string& url, std::uint16_t port, std::uint16_t preview_port,
                      const std::string& token);
// The Studio origin at path "/" or "/index.html", whatever the query and fragment.
bool is_studio_reload(const std::string& url, std::uint16_t port);
// url for a log line: the value of every "token" parameter of its query and fragment becomes
// "…", and so does token wherever it appears (in capitals or percent-escaped too).
std::string redact_token(const std::string& url, const std::string& token);

// Hands url to the system opener when it is externally openable, a user gesture (a click, a key
// press) asked for it, and it does not carry token; otherwise a "[desktop] not opening " line. A
// failure of the opener becomes a "[desktop] couldn't open " line. Call on the UI thread.
void open_outside(Services& services, const std::string& url, const std::string& token,
                  bool user_gesture);

// The bridge's calls carry no sign of a click, so open_external is held to a budget instead: at
// most OPENS_PER_SECOND addresses within any second.
inline constexpr std::size_t OPENS_PER_SECOND = 3;
struct OpenBudget {
    std::mutex lock;
    std::deque<std::chrono::steady_clock::time_point> recent;  // the last accepted, oldest first
};
inline OpenBudget OPEN_BUDGET;
// Whether one more address may go out at now; an accepted one is counted.
bool take_open(OpenBudget& budget, std::chrono::steady_clock::time_point now);

// Where the reload guard or the content-process recovery sends the window, and what it logs.
struct Recovery {
    std::optional<std::string> target;  // nullopt: nothing is navigated
    std::string message;
};
// A studio reload at now: the Studio URL, or the boot screen with "reload=1" when the last
// accepted reload or recovery was less than RELOAD_EVERY ago.
Recovery reload_guard(Shell& shell, std::chrono::steady_clock::time_point now);
// The web content process ended at now.
Recovery process_recovery(Shell& shell, std::chrono::steady_clock::time_point now);

// The navigation handler: true lets url load in the window. Blocked studio reloads start the
// reload guard's navigation through later (a task run after the handler has answered).
bool decide_navigation(Shell& shell, Window& window, Services& services,
                       const std::function<void(std::function<void()>)>& later,
                       const std::string& url, bool user_gesture);
// The web content process ended: logs and navigates as process_recovery says.
void on_web_process_terminated(Shell& shell, Window& window);

// Window-event actions of the main window.
void report_fullscreen(Window& window);
void repaint_after_restore(Window& window);
// A close in fullscreen waits for the window to leave it, at most LEAVE_FULLSCREEN_WITHIN, then
// LEAVE_FULLSCREEN_SETTLE more for the transition to end: a window is not hidden mid-transition.
inline constexpr std::chrono::milliseconds LEAVE_FULLSCREEN_WITHIN{3000};
inline constexpr std::chrono::milliseconds LEAVE_FULLSCREEN_SETTLE{250};
// Hides the window; in fullscreen it leaves fullscreen first and hides once the window manager
// has reported that done. Never blocks: the UI thread runs the transition meanwhile.
void hide_main(const std::shared_ptr<Window>& window);

}  // namespace tavlo

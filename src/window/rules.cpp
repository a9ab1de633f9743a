/*
 * Decides where the web view may go and what may leave for other programs, and recovers the Studio
 * after blocked reloads or an ended content process. decide_navigation runs nav_policy; a blocked
 * address may go to open_outside, and a blocked tokenless Studio reload goes to reload_guard,
 * whose navigation runs later. reload_guard and process_recovery share shell.last_reload under its
 * lock to throttle reloads. The last functions turn window state changes into a fullscreen event,
 * a repaint or a hide.
 */
#include "window/rules.h"

#include <algorithm>
#include <cstdio>

#include "boot.h"
#include "log.h"
#include "shell.h"
#include "text.h"

namespace tavlo {
namespace {

bool has_user_or_password(const Url& u) {
    // An empty user name or password counts as none.
    return (u.user && !u.user->empty()) || (u.password && !u.password->empty());
}

// Scheme "http", the literal host 127.0.0.1, the explicit port, no user name or password.
bool on_loopback_port(const Url& u, std::uint16_t port) {
    return port != 0 && u.scheme == "http" && u.host && *u.host == "127.0.0.1" && u.port == port &&
           !has_user_or_password(u);
}

bool is_asset(const Url& u) {
    return u.scheme == ASSET_SCHEME && u.host && *u.host == "localhost" && u.port == -1 &&
           !has_user_or_password(u);
}

std::optional<std::string> boot_screen_with_reload(Shell& shell) {
    std::optional<std::string> boot;
    {
        std::lock_guard lock(shell.boot_url_lock);
        // Copied under the lock; the fragment is added after it is released.
        boot = shell.boot_url;
    }
    if (!boot) return std::nullopt;
    return with_fragment(*boot, "reload=1");
}

}  // namespace

bool externally_openable(const std::string& url) {
    auto u = parse_url(url);
    if (!u) return false;
    // mailto needs no host and https needs a non-empty one; every other scheme, http included, is
    // refused.
    if (u->scheme == "mailto") return true;
    return u->scheme == "https" && u->host && !u->host->empty();
}

NavVerdict nav_policy(const std::string& url, std::uint16_t port, std::uint16_t preview_port,
                      const std::string& token) {
    auto u = parse_url(url);
    if (!u) return NavVerdict::Block;
    bool studio_origin = on_loopback_port(*u, port);
    bool studio_page =
        studio_origin && ((!token.empty() && u->fragment && *u->fragment == "token=" + token) ||
                          (u->path == "/api/export/file" && !u->fragment));
    bool preview = on_loopback_port(*u, preview_port) && u->path == "/preview.html";
    if (u->scheme == "about" && (u->path == "blank" || u->path == "srcdoc")) {
        return NavVerdict::Allow;
    }
    if (studio_page || preview || is_asset(*u)) return NavVerdict::Allow;
    // Anything not allowed goes outside when it could be opened there; otherwise it is blocked.
    return externally_openable(url) ? NavVerdict::OpenOutside : NavVerdict::Block;
}

bool is_studio_reload(const std::string& url, std::uint16_t port) {
    auto u = parse_url(url);
    // Any query or fragment is ignored here; decide_navigation asks only after nav_policy refused,
    // which rules out a page carrying the right token.
    return u && on_loopback_port(*u, port) && (u->path == "/" || u->path == "/index.html");
}

std::string redact_token(const std::string& url, const std::string& token) {
    // The value of each "token" parameter of the query and of the fragment, whatever it holds.
    std::size_t at = url.find_first_of("?#");
    std::string out = url.substr(0, at);
    while (at < url.size()) {
        const std::size_t end = std::min(url.find_first_of("#&", at + 1), url.size());
        const std::string param = url.substr(at + 1, end - at - 1);
        out += url[at];
        out += param.starts_with("token=") ? "token=…" : param;
        at = end;
    }
    // And the token itself, wherever it stands and however it is spelled.
    return redact(out, token, "…");
}

void open_outside(Services& services, const std::string& url, const std::string& token,
                  bool user_gesture) {
    // Rechecked here so callers need not check first; it also means parse_url below succeeds.
    if (!externally_openable(url)) return;
    auto u = parse_url(url);
    std::string text = url_text(*u);
    // Only a click or a key press may send an address to another program: a script alone could
    // send any number of them.
    if (!user_gesture) {
        log_line("not opening " + redact_token(text, token) + ": no click asked for it");
        return;
    }
    // The token lets its holder use the studio server; no other program gets it.
    if (redact(text, token, "") != text) {
        log_line("not opening " + redact_token(text, token) + ": it carries the token");
        return;
    }
    // text and token are copied into the callback, which runs after this returns.
    services.open(text, [text, token](const Result<void>& opened) {
        if (!opened.ok())
            log_line("couldn't open " + redact_token(text, token) + ": " + opened.error().text);
    });
}

bool take_open(OpenBudget& budget, std::chrono::steady_clock::time_point now) {
    std::lock_guard guard(budget.lock);
    // A sliding one-second window: stamps a second old or more are dropped, and a refused call
    // records no stamp.
    while (!budget.recent.empty() && now - budget.recent.front() >= std::chrono::seconds(1))
        budget.recent.pop_front();
    if (budget.recent.size() >= OPENS_PER_SECOND) return false;
    budget.recent.push_back(now);
    return true;
}

Recovery reload_guard(Shell& shell, std::chrono::steady_clock::time_point now) {
    bool too_soon;
    {
        std::lock_guard lock(shell.last_reload_lock);
        // The first reload is always allowed; a refused one leaves last_reload alone, so the wait
        // counts from the last allowed reload.
        too_soon = shell.last_reload && now - *shell.last_reload < RELOAD_EVERY;
        if (!too_soon) shell.last_reload = now;
    }
    if (too_soon) {
        return {boot_screen_with_reload(shell),
                "reloads asked too often: showing Reload the Studio"};
    }
    return {studio_url(shell.port.load(), shell.token), "reloading the Studio with its token"};
}

Recovery process_recovery(Shell& shell, std::chrono::steady_clock::time_point now) {
    bool fresh;
    {
        std::lock_guard lock(shell.last_reload_lock);
        // fresh is the opposite of reload_guard's too_soon and updates last_reload the same way.
        fresh = !shell.last_reload || now - *shell.last_reload >= RELOAD_EVERY;
        if (fresh) shell.last_reload = now;
    }
    std::uint16_t port = shell.port.load();
    // With no studio port yet (0), even a fresh recovery shows the boot screen.
    if (port != 0 && fresh) return {studio_url(port, shell.token), "reloading the Studio"};
    return {boot_screen_with_reload(shell),
            fresh ? "reloading the Studio" : "showing Reload the Studio"};
}

bool decide_navigation(Shell& shell, Window& window, Services& services,
                       const std::function<void(std::function<void()>)>& later,
                       const std::string& url, bool user_gesture) {
    std::uint16_t port = shell.port.load();
    NavVerdict verdict = nav_policy(url, port, shell.preview_port.load(), shell.token);
    if (verdict == NavVerdict::Allow) return true;
    log_line("blocked navigation to " + redact_token(url, shell.token));
    if (verdict == NavVerdict::OpenOutside) {
        open_outside(services, url, shell.token, user_gesture);
        return false;
    }
    if (!is_studio_reload(url, port)) return false;
    // The Studio asked to reload itself, which would load it without its token. The navigation
    // that replaces it starts after this handler has answered: the web view is mid-decision now.
    Recovery step = reload_guard(shell, std::chrono::steady_clock::now());
    // window is captured by reference and must outlive the deferred call; the target is parsed
    // again there, and an unusable one does nothing.
    later([&window, step] {
        if (!step.target || !parse_url(*step.target)) return;
        log_line(step.message);
        window.navigate(*step.target);
    });
    return false;
}

void on_web_process_terminated(Shell& shell, Window& window) {
    Recovery step = process_recovery(shell, std::chrono::steady_clock::now());
    log_line("the web content process ended: " + step.message);
    if (step.target && parse_url(*step.target)) window.navigate(*step.target);
}

void report_fullscreen(Window& window) {
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen) return;
    // 2 for fullscreen, 1 for windowed; the exchange emits only when the code differs from the
    // last one sent, and an unknown state sends nothing.
    std::uint8_t code = *fullscreen ? 2 : 1;
    if (FULLSCREEN_SENT.exchange(code) == code) return;
    window.emit("tavlo://fullscreen", *fullscreen);
}

void repaint_after_restore(Window& window) {
    auto minimized = window.is_minimized();
    if (!minimized) return;
    if (*minimized) {
        WAS_MINIMIZED.store(true);
        return;
    }
    // Minimizing only records it; the first report after that runs REPAINT_SCRIPT once, because
    // the exchange clears the flag.
    if (WAS_MINIMIZED.exchange(false)) window.eval(REPAINT_SCRIPT);
}

void hide_main(const std::shared_ptr<Window>& window) {
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen) return;
    if (!*fullscreen) {
        window->hide();
        return;
    }
    // A fullscreen window first leaves fullscreen, then hides after LEAVE_FULLSCREEN_SETTLE once
    // when_windowed reports it windowed within LEAVE_FULLSCREEN_WITHIN; the shared_ptr copies keep
    // it alive until then.
    window->set_fullscreen(false);
    window->when_windowed(LEAVE_FULLSCREEN_WITHIN, [window] {
        window->after(LEAVE_FULLSCREEN_SETTLE, [window] { window->hide(); });
    });
}

}  // namespace tavlo

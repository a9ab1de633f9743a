// The boot sequence: discover Node.js and the server, start it, report each step to the boot
// screen, and turn the window into the Studio. Needs only the window interface, Shell and the
// worker thread it runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths.h"
#include "platform/app.h"
#include "result.h"
#include "shell.h"
#include "sidecar.h"

namespace tavlo {

// The "boot-step" event's payload.
struct BootStep {
    std::string id;
    std::string label;
    std::string detail;
};

nlohmann::ordered_json to_json(const BootStep& step);

// What a failed boot rejects with: {kind, message}, the kind "node" when no suitable Node.js was
// found (the failing step "node"), else "server"; the message is the error's text.
std::string boot_kind(const Error& error);
nlohmann::ordered_json boot_rejection(const Error& error);

inline constexpr std::size_t LOG_CHARS = 240;

// What start_sidecar can be given besides the window; the defaults are the real ones.
struct StartOptions {
    std::function<std::vector<fs::path>()> login_path = [] { return tavlo::login_path(); };
    std::chrono::seconds ready_within = READY_WITHIN;
};

// What boot needs from the window side.
struct BootHooks {
    // Gives the pages served at the port the Studio's permission set.
    std::function<Result<void>(std::uint16_t port)> grant_studio;
    // The application's resources folder; none when it is not known.
    std::optional<fs::path> resources;
    StartOptions start;
};

// Emits "boot-step" when there is a window; emit failures are ignored.
void step(Window* window, const std::string& id, const std::string& label,
          const std::string& detail);

// A server output line as the boot screen shows it: every leading "[tavlo] " removed, then cut
// to its first 240 characters.
std::string log_text(std::string_view line);

// The exit watcher's action for a server that ended on its own: the window goes back to the boot
// screen with the message in its "error" fragment (nothing while the boot screen's address is not
// known).
std::function<void(const std::string& message)> back_to_boot_screen(Shell& shell,
                                                                    std::shared_ptr<Window> window);

// "http://127.0.0.1:" + port + "/#token=" + token. Never written to a log.
std::string studio_url(std::uint16_t port, const std::string& token);

// Discovers everything and starts the server. Without a window no step is emitted and no output
// forwarded.
Result<std::unique_ptr<Sidecar>> start_sidecar(Window* window, const std::string& token,
                                               const std::optional<fs::path>& resources,
                                               const fs::path& workspace,
                                               const StartOptions& options = {});

// One whole boot, serialised by shell.boot_lock. Blocks: run it on a worker thread. Succeeds when
// the window was sent to the Studio, else the Error to reject with (see boot_rejection).
Result<void> boot(Shell& shell, const std::shared_ptr<Window>& window, const BootHooks& hooks);

}  // namespace tavlo

/*
 * Runs one boot of the studio server and reports its progress to the window as "boot-step" events.
 * start_sidecar builds the folder list to search (the app's own Node, the runtime's agents/bin,
 * then the login PATH), finds Node, locates the server and hands a ServerLaunch to Sidecar::start.
 * boot wraps boot_once, which holds shell.boot_lock and either sends the window back to a server
 * that is still running or starts a new one. For a new server it grants the Studio permissions,
 * sets the exit watcher and stores the server in shell.sidecar before navigating. Any
 * std::exception thrown during a boot comes back as an Error with step "server".
 */
#include "boot.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "log.h"
#include "text.h"

namespace tavlo {

nlohmann::ordered_json to_json(const BootStep& step) {
    nlohmann::ordered_json j;
    j["id"] = step.id;
    j["label"] = step.label;
    j["detail"] = step.detail;
    return j;
}

// Only the step "node" gives the kind "node"; every other step, such as "ready" or "workspace",
// reports "server".
std::string boot_kind(const Error& error) {
    return error.step == "node" ? "node" : "server";
}

nlohmann::ordered_json boot_rejection(const Error& error) {
    nlohmann::ordered_json j;
    j["kind"] = boot_kind(error);
    j["message"] = error.text;
    return j;
}

void step(Window* window, const std::string& id, const std::string& label,
          const std::string& detail) {
    if (window == nullptr) return;
    try {
        // emit may throw; step runs on the boot worker and inside the server's log callback, so a
        // window that cannot take the event must not end either of them.
        window->emit("boot-step", nlohmann::json{{"id", id}, {"label", label}, {"detail", detail}});
    } catch (...) {
        // A failure to emit is ignored.
    }
}

std::string log_text(std::string_view line) {
    constexpr std::string_view PREFIX = "[tavlo] ";
    while (line.starts_with(PREFIX)) line.remove_prefix(PREFIX.size());
    return cut_chars(line, LOG_CHARS);
}

std::function<void(const std::string& message)> back_to_boot_screen(
    Shell& shell, std::shared_ptr<Window> window) {
    return [&shell, window = std::move(window)](const std::string& message) {
        std::optional<std::string> boot_url;
        {
            // The address is copied under the lock and the lock is released before navigate, so
            // navigation never runs while boot_url_lock is held.
            std::lock_guard l(shell.boot_url_lock);
            boot_url = shell.boot_url;
        }
        if (boot_url && window)
            window->navigate(with_fragment(*boot_url, "error=" + encode_component(message)));
    };
}

std::string studio_url(std::uint16_t port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token;
}

Result<std::unique_ptr<Sidecar>> start_sidecar(Window* window, const std::string& token,
                                               const std::optional<fs::path>& resources,
                                               const fs::path& workspace,
                                               const StartOptions& options) {
    step(window, "shell", "Reading your shell's PATH", "");
    const auto tools = tools_dir(resources);
    const auto runtime = runtime_dir();
    std::vector<fs::path> dirs;
    // Order is search priority: the bundled Node first, then the runtime's agents/bin, then the
    // login PATH folders in their own order.
    if (tools) dirs.push_back(*tools / "node/bin");
    dirs.push_back(runtime / "agents/bin");
    for (auto& d : options.login_path()) dirs.push_back(std::move(d));

    step(window, "node", "Looking for Node 20+",
         tools ? "the app's own" : std::to_string(dirs.size()) + " folders on PATH");
    auto node = find_node(dirs, tools);
    if (!node.ok()) return node.error();
    const auto& n = node.value();
    step(window, "node", "Found Node", n.version + " \xC2\xB7 " + n.path.string());

    const auto server = server_dir(resources);
    if (!server.ok()) return server.error();
    log_line("node " + n.version + " (" + n.path.string() + "), server " + server.value().string() +
             ", workspace " + workspace.string());
    step(window, "server", "Starting the Tavlo server", workspace.string());

    ServerLaunch launch;
    launch.node = n;
    launch.server_dir = server.value();
    launch.path_dirs = std::move(dirs);
    launch.workspace = workspace;
    launch.token = token;
    launch.tools = tools;
    launch.runtime = runtime;
    launch.ready_within = options.ready_within;
    if (window != nullptr) {
        launch.on_log = [window](const std::string& text) {
            step(window, "log", "", log_text(text));
        };
    }
    return Sidecar::start(std::move(launch));
}

namespace {

Result<void> boot_once(Shell& shell, const std::shared_ptr<Window>& window,
                       const BootHooks& hooks) {
    // Serialises whole boots, so two reloads of the boot screen never start two servers at once.
    std::lock_guard boot_guard(shell.boot_lock);
    std::unique_ptr<Sidecar> ended;
    std::optional<std::uint16_t> running_port;
    {
        std::lock_guard l(shell.sidecar_lock);
        // A server that is still running is reused by port; one that has exited is moved out so
        // that destroying it happens after sidecar_lock is released.
        if (shell.sidecar) {
            if (!shell.sidecar->exited())
                running_port = shell.sidecar->port;
            else
                ended = std::move(shell.sidecar);
        }
    }
    // An ended server's readers and watcher are joined outside the lock.
    ended.reset();
    if (running_port) {
        // Still running (the boot screen was reloaded): straight back to the Studio.
        if (hooks.grant_studio) {
            if (auto granted = hooks.grant_studio(*running_port); !granted.ok()) return granted;
        }
        if (window) window->navigate(studio_url(*running_port, shell.token));
        return {};
    }

    // TAVLO_WORKSPACE, when set even to an empty value, overrides the registry's workspace.
    const char* ws_env = std::getenv("TAVLO_WORKSPACE");
    const fs::path ws = ws_env != nullptr ? fs::path(ws_env) : workspace(registry_home());
    auto started = start_sidecar(window.get(), shell.token, hooks.resources, ws, hooks.start);
    if (!started.ok()) return started.error();
    auto sidecar = std::move(started.value());
    // A zero port is reported with step "ready", so boot_kind maps it to "server".
    if (sidecar->port == 0)
        return Error{"ready", "The Tavlo server reported no port (" + sidecar->url + ")."};
    // Both ports are published before the server is stored in shell.sidecar.
    shell.port.store(sidecar->port);
    shell.preview_port.store(sidecar->preview_port);
    step(window.get(), "ready", "Server ready", "127.0.0.1:" + std::to_string(sidecar->port));
    if (hooks.grant_studio) {
        if (auto granted = hooks.grant_studio(sidecar->port); !granted.ok()) return granted;
    }
    step(window.get(), "studio", "Opening the Studio", "");
    const auto url = studio_url(sidecar->port, shell.token);
    // The exit watcher is set before the server is published, so it is already in place once
    // shell.sidecar holds it.
    sidecar->watch(back_to_boot_screen(shell, window));
    {
        std::lock_guard l(shell.sidecar_lock);
        // After the swap shell.sidecar owns the new server and the local holds whatever was stored
        // before, normally nothing.
        std::swap(shell.sidecar, sidecar);
    }
    sidecar.reset();  // a server stored meanwhile is stopped, outside the lock
    if (window) window->navigate(url);
    return {};
}

}  // namespace

Result<void> boot(Shell& shell, const std::shared_ptr<Window>& window, const BootHooks& hooks) {
    try {
        return boot_once(shell, window, hooks);
    } catch (const std::exception& e) {
        // Only std::exception is caught; the step is always "server", so boot_rejection reports
        // the kind "server".
        return Error{"server", e.what()};
    }
}

}  // namespace tavlo

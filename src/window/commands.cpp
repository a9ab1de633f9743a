#include "window/commands.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "shell.h"
#include "text.h"
#include "window/rules.h"

namespace tavlo {
namespace {

// The program's own commands; each has an "allow-" and a "deny-" permission.
constexpr std::array<const char*, 11> PROGRAM_COMMANDS = {
    "boot",       "is_fullscreen", "notify",    "open_external", "open_media",    "pick_folder",
    "pick_media", "reveal_path",   "set_title", "update_check",  "update_install"};

// The commands the bridge itself provides, with the permissions that allow each.
struct BuiltIn {
    const char* command;
    std::array<const char*, 3> allowed_by;
};
constexpr std::array<BuiltIn, 6> BUILT_INS = {{
    {"core:event:listen", {"core:event:default", "core:event:allow-listen", "core:default"}},
    {"core:event:unlisten", {"core:event:default", "core:event:allow-unlisten", "core:default"}},
    {"core:event:emit", {"core:event:default", "core:event:allow-emit", "core:default"}},
    {"core:event:emit_to", {"core:event:default", "core:event:allow-emit-to", "core:default"}},
    {"core:app:version", {"core:app:default", "core:app:allow-version", "core:default"}},
    {"core:app:name", {"core:app:default", "core:app:allow-name", "core:default"}},
}};

// The boot screen's fixed set: the built-in defaults plus what it needs to boot.
const std::vector<std::string> LOCAL_PERMISSIONS = {"core:default", "allow-boot",
                                                    "allow-open-external"};

std::string dashed(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

bool is_program_command(const std::string& name) {
    return std::find(PROGRAM_COMMANDS.begin(), PROGRAM_COMMANDS.end(), name) !=
           PROGRAM_COMMANDS.end();
}

const BuiltIn* built_in(const std::string& name) {
    for (const auto& b : BUILT_INS) {
        if (name == b.command) return &b;
    }
    return nullptr;
}

// The commands this program handles.
bool is_handled(const std::string& name) {
    return built_in(name) != nullptr || is_program_command(name);
}

bool allows(const std::vector<std::string>& perms, const std::string& command) {
    auto has = [&](const std::string& p) {
        return std::find(perms.begin(), perms.end(), p) != perms.end();
    };
    if (const BuiltIn* b = built_in(command)) {
        return std::any_of(b->allowed_by.begin(), b->allowed_by.end(),
                           [&](const char* p) { return has(p); });
    }
    if (has("deny-" + dashed(command))) return false;
    return has("allow-" + dashed(command));
}

bool is_unicode_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

Answer rejected(const std::string& text) {
    return {false, text};
}
Answer done(const Result<void>& status) {
    return status.ok() ? Answer{true, nullptr} : rejected(status.error().text);
}

// The string argument key of a call; its error's text is the rejection.
Result<std::string> text_arg(const Call& call, const char* key) {
    if (!call.args.is_object() || !call.args.contains(key)) {
        return Error{"arguments", "command " + call.command + " needs the argument " + key};
    }
    const auto& v = call.args.at(key);
    if (!v.is_string()) {
        return Error{"arguments",
                     "command " + call.command + ": the argument " + key + " must be a string"};
    }
    return v.get<std::string>();
}

std::string file_uri(const std::string& path) {
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return {};
    return uri;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void run_open_external(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto arg = text_arg(call, "url");
    if (!arg.ok()) return reply(done(arg.error()));
    const std::string& text = *arg;
    auto url = parse_url(text);
    if (!url) return reply(rejected("not a URL"));
    if (!externally_openable(text)) return reply(rejected("won't open " + url->scheme + " links"));
    if (redact(text, ctx.shell.token, "") != text)
        return reply(rejected("won't open an address that carries the token"));
    if (!take_open(OPEN_BUDGET, std::chrono::steady_clock::now()))
        return reply(rejected("too many addresses at once"));
    ctx.services.open(url_text(*url), [reply](const Result<void>& s) { reply(done(s)); });
}

void run_open_media(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto path = text_arg(call, "path");
    if (!path.ok()) return reply(done(path.error()));
    if (!is_video_file(*path)) return reply(rejected("not a video file"));
    ctx.services.open(file_uri(*path), [reply](const Result<void>& s) { reply(done(s)); });
}

void run_reveal_path(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto arg = text_arg(call, "path");
    if (!arg.ok()) return reply(done(arg.error()));
    const std::string& path = *arg;
    bool absolute = !path.empty() && path[0] == '/';
    if (!absolute || !(is_directory(path) || is_video_file(path))) {
        return reply(rejected("not a folder"));
    }
    ctx.services.reveal(path, [reply](const Result<void>& s) { reply(done(s)); });
}

void run_notify(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto title = text_arg(call, "title");
    if (!title.ok()) return reply(done(title.error()));
    const auto body = text_arg(call, "body");
    if (!body.ok()) return reply(done(body.error()));
    ctx.services.notify(cut_chars(*title, 120), cut_chars(*body, 400),
                        [reply](const Result<void>& r) { reply(done(r)); });
}

void run_set_title(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto arg = text_arg(call, "title");
    if (!arg.ok()) return reply(done(arg.error()));
    std::string title = cut_chars(trim_unicode(*arg), 120);
    if (title.empty()) title = "Tavlo";
    reply(done(ctx.window.set_title(title)));
}

// Runs a picker on a worker; the answer comes back on the UI thread. A worker that fails answers
// like a cancelled dialog.
void run_picker(CommandContext& ctx, bool folder, const Reply& reply) {
    Pickers& pickers = ctx.pickers;
    Runtime& runtime = ctx.runtime;
    runtime.run_blocking([&pickers, &runtime, folder, reply] {
        nlohmann::json result = folder ? nlohmann::json(nullptr) : nlohmann::json::array();
        try {
            if (folder) {
                if (auto chosen = pickers.pick_folder()) {
                    auto paths = entries_to_paths({*chosen});
                    if (!paths.empty()) result = paths.front();
                }
            } else if (auto chosen = pickers.pick_files(media_filter())) {
                result = entries_to_paths(*chosen);
            }
        } catch (const std::exception&) {
            result = folder ? nlohmann::json(nullptr) : nlohmann::json::array();
        }
        runtime.run_on_main([reply, result] { reply({true, result}); });
    });
}

void run_built_in(CommandContext& ctx, const Call& call, const Reply& reply) {
    const std::string& c = call.command;
    if (c == "core:app:version") return reply({true, ctx.version});
    if (c == "core:app:name") return reply({true, "Tavlo"});
    const auto event = text_arg(call, "event");
    if (!event.ok()) return reply(done(event.error()));
    if (c == "core:event:emit" || c == "core:event:emit_to") {
        Result<std::string> target = std::string(MAIN_WINDOW);
        if (c == "core:event:emit_to") target = text_arg(call, "target");
        if (!target.ok()) return reply(done(target.error()));
        nlohmann::json payload = call.args.value("payload", nlohmann::json(nullptr));
        if (*target == MAIN_WINDOW) ctx.window.emit(*event, payload);
    }
    // listen and unlisten are kept by the page's side of the bridge; the shell only allows them.
    reply({true, nullptr});
}

}  // namespace

const FileFilter& media_filter() {
    static const FileFilter filter{
        "Footage, music, images and LUTs",
        {"mp4",  "mov",  "m4v", "webm", "mkv", "mp3", "wav",  "m4a", "aac",  "ogg",
         "opus", "flac", "aif", "aiff", "png", "jpg", "jpeg", "svg", "webp", "cube"}};
    return filter;
}

bool is_video_file(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string name = path.substr(path.rfind('/') + 1);
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    if (!g_utf8_validate(ext.data(), gssize(ext.size()), nullptr)) return false;
    for (char& c : ext) c = g_ascii_tolower(c);
    return ext == "mp4" || ext == "mov" || ext == "m4v";
}

std::vector<std::string> entries_to_paths(const std::vector<std::string>& entries) {
    std::vector<std::string> paths;
    for (const auto& entry : entries) {
        if (!entry.empty() && entry[0] == '/') {
            paths.push_back(lossy_utf8(entry));
            continue;
        }
        g_autofree gchar* host = nullptr;
        g_autofree gchar* file = g_filename_from_uri(entry.c_str(), &host, nullptr);
        bool local = file != nullptr && (host == nullptr || host[0] == '\0' ||
                                         g_ascii_strcasecmp(host, "localhost") == 0);
        if (local) paths.push_back(lossy_utf8(file));
    }
    return paths;
}

std::string trim_unicode(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && is_unicode_space(g_utf8_get_char(begin))) {
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (prev == nullptr || !is_unicode_space(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, end);
}

bool permission_exists(const std::string& id) {
    for (const char* c : PROGRAM_COMMANDS) {
        if (id == "allow-" + dashed(c) || id == "deny-" + dashed(c)) return true;
    }
    if (id == "core:default") return true;
    for (const auto& b : BUILT_INS) {
        for (const char* p : b.allowed_by) {
            if (id == p) return true;
        }
    }
    return false;
}

Result<void> add_capability(Capabilities& caps, Capability capability) {
    for (const auto& p : capability.permissions) {
        if (!permission_exists(p)) return Error{"grant", "permission " + p + " not found"};
    }
    std::lock_guard lock(caps.lock);
    for (const auto& c : caps.added) {
        if (c.id == capability.id)
            return Error{"grant", "capability " + capability.id + " exists already"};
    }
    caps.added.push_back(std::move(capability));
    return {};
}

bool command_allowed(Capabilities& caps, const std::string& origin, const std::string& window,
                     const std::string& command) {
    if (window != MAIN_WINDOW) return false;
    if (origin == ASSET_ORIGIN) return allows(LOCAL_PERMISSIONS, command);
    std::vector<std::string> perms;
    {
        std::lock_guard lock(caps.lock);
        for (const auto& c : caps.added) {
            if (c.origin == origin && c.window == window) {
                perms.insert(perms.end(), c.permissions.begin(), c.permissions.end());
            }
        }
    }
    return allows(perms, command);
}

const std::vector<std::string>& studio_permissions() {
    static const std::vector<std::string> perms = {
        "core:event:default",     "allow-pick-folder",  "allow-pick-media",
        "allow-open-external",    "allow-notify",       "allow-set-title",
        "allow-reveal-path",      "allow-open-media",   "allow-is-fullscreen",
        "core:app:allow-version", "allow-update-check", "allow-update-install"};
    return perms;
}

Result<void> grant_studio(Capabilities& caps, Shell& shell, std::uint16_t port) {
    {
        std::lock_guard lock(shell.granted_ports_lock);
        if (!shell.granted_ports.insert(port).second) return {};
    }
    std::string p = std::to_string(port);
    Result<void> added = add_capability(
        caps, {"studio-" + p, "http://127.0.0.1:" + p, MAIN_WINDOW, studio_permissions()});
    if (!added.ok()) {
        std::lock_guard lock(shell.granted_ports_lock);
        shell.granted_ports.erase(port);
    }
    return added;
}

void dispatch(CommandContext& ctx, const Call& call, Reply reply) {
    const std::string& c = call.command;
    if (!is_handled(c)) return reply(rejected("command " + c + " not found"));
    if (!command_allowed(ctx.caps, call.origin, MAIN_WINDOW, c)) {
        return reply(rejected("command " + c + " not allowed"));
    }
    if (built_in(c) != nullptr) return run_built_in(ctx, call, reply);
    if (c == "boot") return ctx.boot(reply);
    if (c == "update_check" && ctx.update_check) return ctx.update_check(reply);
    if (c == "update_install" && ctx.update_install) return ctx.update_install(reply);
    if (c == "is_fullscreen") return reply({true, ctx.window.is_fullscreen().value_or(false)});
    if (c == "notify") return run_notify(ctx, call, reply);
    if (c == "open_external") return run_open_external(ctx, call, reply);
    if (c == "open_media") return run_open_media(ctx, call, reply);
    if (c == "pick_folder") return run_picker(ctx, true, reply);
    if (c == "pick_media") return run_picker(ctx, false, reply);
    if (c == "reveal_path") return run_reveal_path(ctx, call, reply);
    if (c == "set_title") return run_set_title(ctx, call, reply);
    reply(rejected("command " + c + " not found"));
}

}  // namespace tavlo

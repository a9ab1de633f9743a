/*
 * Holds the table of commands the web pages may call and decides, per call, whether one runs.
 * dispatch finds the name in COMMANDS, asks command_allowed, then runs the handler, which answers
 * through the Reply. The asset origin is judged only by each command's boot-screen flag. Any other
 * origin is judged by the permission strings of the capabilities added for it, whose names are all
 * derived from the command names. grant_studio adds such a capability once per port, using
 * studio_permissions, which is built once from the table.
 */
#include "window/commands.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "shell.h"
#include "text.h"
#include "window/rules.h"

namespace tavlo {
namespace {

// Spells a command name for a permission: "pick_folder" becomes "pick-folder".
std::string dashed(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// The fixed list of code points trim_unicode strips from either end of a text.
bool is_unicode_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

Answer rejected(const std::string& text) {
    return {false, text};
}
// A success answers null; a failure rejects with the error's text alone.
Answer done(const Result<void>& status) {
    return status.ok() ? Answer{true, nullptr} : rejected(status.error().text);
}

// The string argument key of a call; its error's text is the rejection.
Result<std::string> text_arg(const Call& call, const char* key) {
    // A missing argument object or key, and a value that is not a string, each give an "arguments"
    // error naming the command and the key.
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
    // Empty when GLib cannot build a URI, as for a relative path.
    if (uri == nullptr) return {};
    return uri;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void run_open_external(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto arg = text_arg(call, "url");
    if (!arg.ok()) return reply(done(arg.error()));
    const std::string& text = *arg;
    auto url = parse_url(text);
    if (!url) return reply(rejected("not a URL"));
    if (!externally_openable(text)) return reply(rejected("won't open " + url->scheme + " links"));
    // Deleting the token from the text changes it only when the token occurs somewhere in it.
    if (redact(text, ctx.shell.token, "") != text)
        return reply(rejected("won't open an address that carries the token"));
    // The budget is taken last, so an address rejected for its form, scheme or token does not use
    // up a slot.
    if (!take_open(OPEN_BUDGET, std::chrono::steady_clock::now()))
        return reply(rejected("too many addresses at once"));
    // Opens the address as url_text renders it, not the raw argument.
    ctx.services.open(url_text(*url), [reply](const Result<void>& s) { reply(done(s)); });
}

void run_open_media(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto path = text_arg(call, "path");
    if (!path.ok()) return reply(done(path.error()));
    // is_video_file also requires an absolute path, which file_uri needs to produce a URI.
    if (!is_video_file(*path)) return reply(rejected("not a video file"));
    ctx.services.open(file_uri(*path), [reply](const Result<void>& s) { reply(done(s)); });
}

void run_reveal_path(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto arg = text_arg(call, "path");
    if (!arg.ok()) return reply(done(arg.error()));
    const std::string& path = *arg;
    bool absolute = !path.empty() && path[0] == '/';
    // Accepts an absolute directory or video file; both kinds of failure answer "not a folder".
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
    // Both arguments are required; the title is cut to 120 and the body to 400 by cut_chars.
    ctx.services.notify(cut_chars(*title, 120), cut_chars(*body, 400),
                        [reply](const Result<void>& r) { reply(done(r)); });
}

void run_set_title(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto arg = text_arg(call, "title");
    if (!arg.ok()) return reply(done(arg.error()));
    // Trimming before cutting keeps leading white space from using up the 120; a title that is
    // only white space, such as "  ", becomes "Tavlo".
    std::string title = cut_chars(trim_unicode(*arg), 120);
    if (title.empty()) title = "Tavlo";
    reply(done(ctx.window.set_title(title)));
}

// Runs a picker on a worker; the answer comes back on the UI thread. A worker that fails answers
// like a cancelled dialog.
void run_picker(CommandContext& ctx, bool folder, const Reply& reply) {
    Pickers& pickers = ctx.pickers;
    Runtime& runtime = ctx.runtime;
    // pickers and runtime are captured by reference, so they must outlive the worker; reply is
    // copied.
    runtime.run_blocking([&pickers, &runtime, folder, reply] {
        // Null for a folder and an empty array for files is what a cancelled dialog answers.
        nlohmann::json result = folder ? nlohmann::json(nullptr) : nlohmann::json::array();
        try {
            if (folder) {
                if (auto chosen = pickers.pick_folder()) {
                    // The folder goes through entries_to_paths too, so a non-local URI leaves the
                    // answer null.
                    auto paths = entries_to_paths({*chosen});
                    if (!paths.empty()) result = paths.front();
                }
            } else if (auto chosen = pickers.pick_files(media_filter())) {
                result = entries_to_paths(*chosen);
            }
        } catch (const std::exception&) {
            result = folder ? nlohmann::json(nullptr) : nlohmann::json::array();
        }
        // The answer is always a success, carried back to the UI thread by run_on_main.
        runtime.run_on_main([reply, result] { reply({true, result}); });
    });
}

void run_pick_folder(CommandContext& ctx, const Call&, const Reply& reply) {
    run_picker(ctx, true, reply);
}

void run_pick_media(CommandContext& ctx, const Call&, const Reply& reply) {
    run_picker(ctx, false, reply);
}

void run_is_fullscreen(CommandContext& ctx, const Call&, const Reply& reply) {
    // An unknown fullscreen state answers false.
    reply({true, ctx.window.is_fullscreen().value_or(false)});
}

void run_boot(CommandContext& ctx, const Call&, const Reply& reply) {
    // boot answers through the Reply itself.
    ctx.boot(reply);
}

void run_version(CommandContext& ctx, const Call&, const Reply& reply) {
    reply({true, ctx.version});
}

void run_name(CommandContext&, const Call&, const Reply& reply) {
    reply({true, "Tavlo"});
}

// listen and unlisten are kept by the page's side of the bridge; the shell only allows them.
void run_listen(CommandContext&, const Call& call, const Reply& reply) {
    const auto event = text_arg(call, "event");
    // Only checks that event is a string; nothing is recorded here.
    if (!event.ok()) return reply(done(event.error()));
    reply({true, nullptr});
}

// emit goes to the main window; emit_to to its target, which reaches a page only when that is the
// main window (the only one).
void run_emit(CommandContext& ctx, const Call& call, const Reply& reply) {
    const auto event = text_arg(call, "event");
    if (!event.ok()) return reply(done(event.error()));
    Result<std::string> target = std::string(MAIN_WINDOW);
    // Plain emit targets the main window; only emit_to reads a target argument.
    if (call.command == "core:event:emit_to") target = text_arg(call, "target");
    if (!target.ok()) return reply(done(target.error()));
    // args is an object here, since text_arg found event in it; a missing payload sends null.
    nlohmann::json payload = call.args.value("payload", nlohmann::json(nullptr));
    // Any other target answers success without emitting anything.
    if (*target == MAIN_WINDOW) ctx.window.emit(*event, payload);
    reply({true, nullptr});
}

// The updater's two commands answer "not found" in a shell built without the updater.
void run_update_check(CommandContext& ctx, const Call& call, const Reply& reply) {
    // An empty function means the shell has no updater.
    if (!ctx.update_check) return reply(rejected("command " + call.command + " not found"));
    ctx.update_check(reply);
}

void run_update_install(CommandContext& ctx, const Call& call, const Reply& reply) {
    if (!ctx.update_install) return reply(rejected("command " + call.command + " not found"));
    ctx.update_install(reply);
}

// A command the pages may call: its name, what runs it, and who may call it. The boot screen (the
// application's own page) has a fixed set; the Studio's set is granted at run time by
// grant_studio, as the permissions studio_permissions lists.
struct Command {
    std::string_view name;
    // The handler; it receives the Reply to answer through.
    void (*run)(CommandContext& ctx, const Call& call, const Reply& reply);
    // Whether the asset origin, the boot screen, may call it; capabilities are not consulted for
    // that origin.
    bool boot_screen;
    // Whether studio_permissions includes a permission for it.
    bool studio;
};

// Every command the shell handles; any other name is not found. The bridge's own commands are
// named "core:<group>:<command>", the program's own plain. Listed in the order of the Studio's
// permissions.
constexpr auto COMMANDS = std::to_array<Command>({
    // name, run, boot screen, Studio
    {"core:event:listen", run_listen, true, true},
    {"core:event:unlisten", run_listen, true, true},
    {"core:event:emit", run_emit, true, true},
    {"core:event:emit_to", run_emit, true, true},
    {"pick_folder", run_pick_folder, false, true},
    {"pick_media", run_pick_media, false, true},
    {"open_external", run_open_external, true, true},
    {"notify", run_notify, false, true},
    {"set_title", run_set_title, false, true},
    {"reveal_path", run_reveal_path, false, true},
    {"open_media", run_open_media, false, true},
    {"is_fullscreen", run_is_fullscreen, false, true},
    {"core:app:version", run_version, true, true},
    {"update_check", run_update_check, false, true},
    {"update_install", run_update_install, false, true},
    {"core:app:name", run_name, true, false},
    {"boot", run_boot, true, false},
});

const Command* find_command(std::string_view name) {
    // Linear scan over the table; nullptr for any unknown name.
    for (const Command& c : COMMANDS) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

bool is_built_in(const Command& c) {
    return c.name.starts_with("core:");
}

// "core:event" for "core:event:emit_to".
std::string_view group_of(const Command& c) {
    // Cuts at the last colon; it is only called for names starting with "core:".
    return c.name.substr(0, c.name.rfind(':'));
}

// The permission that allows this command alone: "allow-pick-folder", "core:event:allow-emit-to".
std::string own_permission(const Command& c) {
    if (!is_built_in(c)) return "allow-" + dashed(c.name);
    return std::string(group_of(c)) + ":allow-" + dashed(c.name.substr(c.name.rfind(':') + 1));
}

// Every permission that allows the command: a program command's own; for the bridge's commands
// also their group's default ("core:event:default") and "core:default", which allows them all.
std::vector<std::string> allowed_by(const Command& c) {
    // Example: "core:app:version" is allowed by "core:app:default", "core:app:allow-version" and
    // "core:default".
    if (!is_built_in(c)) return {own_permission(c)};
    return {std::string(group_of(c)) + ":default", own_permission(c), "core:default"};
}

// The permission that denies a program command; the bridge's commands have none.
std::optional<std::string> denied_by(const Command& c) {
    if (is_built_in(c)) return std::nullopt;
    // For "set_title" this is "deny-set-title".
    return "deny-" + dashed(c.name);
}

// Deny wins over allow; what no permission allows is denied.
bool allows(const std::vector<std::string>& perms, const Command& c) {
    auto has = [&](const std::string& p) {
        return std::find(perms.begin(), perms.end(), p) != perms.end();
    };
    // Example: perms holding both "allow-notify" and "deny-notify" refuse notify, since the deny
    // is checked first; perms with neither refuse it too.
    if (const auto deny = denied_by(c); deny && has(*deny)) return false;
    const std::vector<std::string> allow = allowed_by(c);
    return std::any_of(allow.begin(), allow.end(), has);
}

}  // namespace

const FileFilter& media_filter() {
    // Built once on first call; the extensions are lowercase, without dots.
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
    // The name after the last slash; the path starts with '/', so a slash is always found.
    std::string name = path.substr(path.rfind('/') + 1);
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    // g_ascii_tolower changes only ASCII letters. Examples: "/a/clip.MP4" passes, "/a/x.tar.mov"
    // is judged by "mov", and "/a/.mp4" fails.
    if (!g_utf8_validate(ext.data(), gssize(ext.size()), nullptr)) return false;
    for (char& c : ext) c = g_ascii_tolower(c);
    return ext == "mp4" || ext == "mov" || ext == "m4v";
}

std::vector<std::string> entries_to_paths(const std::vector<std::string>& entries) {
    std::vector<std::string> paths;
    for (const auto& entry : entries) {
        // An absolute path is kept as it is, passed only through lossy_utf8.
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
    // Steps forward by whole UTF-8 characters while each is white space.
    while (begin < end && is_unicode_space(g_utf8_get_char(begin))) {
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        // Searching back no further than begin keeps the two scans from crossing; a text that is
        // all white space ends empty.
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (prev == nullptr || !is_unicode_space(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, end);
}

bool permission_exists(const std::string& id) {
    // Builds every command's allow and deny names and looks for id; "core:default" matches through
    // any core command, and a nullopt deny never equals id.
    return std::any_of(COMMANDS.begin(), COMMANDS.end(), [&](const Command& c) {
        const std::vector<std::string> allow = allowed_by(c);
        return std::find(allow.begin(), allow.end(), id) != allow.end() || denied_by(c) == id;
    });
}

Result<void> add_capability(Capabilities& caps, Capability capability) {
    // Permissions are checked before the lock is taken; on either failure nothing is added.
    for (const auto& p : capability.permissions) {
        if (!permission_exists(p)) return Error{"grant", "permission " + p + " not found"};
    }
    std::lock_guard lock(caps.lock);
    for (const auto& c : caps.added) {
        if (c.id == capability.id)
            return Error{"grant", "capability " + capability.id + " exists already"};
    }
    // Ids stay unique among added capabilities.
    caps.added.push_back(std::move(capability));
    return {};
}

bool command_allowed(Capabilities& caps, const std::string& origin, const std::string& window,
                     const std::string& command) {
    const Command* known = find_command(command);
    // Only the main window's pages may call anything.
    if (known == nullptr || window != MAIN_WINDOW) return false;
    // The boot screen's rights come from the table alone; no capability can widen them.
    if (origin == ASSET_ORIGIN) return known->boot_screen;
    std::vector<std::string> perms;
    {
        std::lock_guard lock(caps.lock);
        // Permissions of every capability for this origin and window are pooled, copied under the
        // lock and judged after it is released.
        for (const auto& c : caps.added) {
            if (c.origin == origin && c.window == window) {
                perms.insert(perms.end(), c.permissions.begin(), c.permissions.end());
            }
        }
    }
    return allows(perms, *known);
}

const std::vector<std::string>& studio_permissions() {
    // Each Studio command's own permission, in the table's order; a group of the bridge's commands
    // the Studio gets whole ("core:event") is granted by its default instead.
    static const std::vector<std::string> perms = [] {
        const auto whole_group = [](std::string_view group) {
            return std::all_of(COMMANDS.begin(), COMMANDS.end(), [&](const Command& c) {
                // True when each built-in command of group is a Studio command; other commands do
                // not count.
                return !is_built_in(c) || group_of(c) != group || c.studio;
            });
        };
        std::vector<std::string> out;
        for (const Command& c : COMMANDS) {
            if (!c.studio) continue;
            std::string p = is_built_in(c) && whole_group(group_of(c))
                                ? std::string(group_of(c)) + ":default"
                                : own_permission(c);
            // The group default would repeat for each command of its group; only its first
            // position is kept.
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
        }
        return out;
    }();
    return perms;
}

Result<void> grant_studio(Capabilities& caps, Shell& shell, std::uint16_t port) {
    {
        std::lock_guard lock(shell.granted_ports_lock);
        // The port is claimed before adding; a port already claimed is a success that does
        // nothing.
        if (!shell.granted_ports.insert(port).second) return {};
    }
    std::string p = std::to_string(port);
    Result<void> added = add_capability(
        caps, {"studio-" + p, "http://127.0.0.1:" + p, MAIN_WINDOW, studio_permissions()});
    if (!added.ok()) {
        // A failed grant releases the port, so a later call for it can try again.
        std::lock_guard lock(shell.granted_ports_lock);
        shell.granted_ports.erase(port);
    }
    return added;
}

void dispatch(CommandContext& ctx, const Call& call, Reply reply) {
    const Command* c = find_command(call.command);
    // Unknown names are reported as not found before any permission check, whatever the origin.
    if (c == nullptr) return reply(rejected("command " + call.command + " not found"));
    // The window is always MAIN_WINDOW for dispatched calls.
    if (!command_allowed(ctx.caps, call.origin, MAIN_WINDOW, call.command)) {
        return reply(rejected("command " + call.command + " not allowed"));
    }
    c->run(ctx, call, reply);
}

}  // namespace tavlo

// The commands the web pages may call (one table: each command's name, what runs it, and whether
// the boot screen and the Studio may call it), the permissions read from it, and grant_studio.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace tavlo {

struct Shell;

inline constexpr const char* MAIN_WINDOW = "main";

// The media picker's one filter.
const FileFilter& media_filter();

// An absolute path of an existing regular file (links followed) whose last extension is mp4, mov
// or m4v in any ASCII case.
bool is_video_file(const std::string& path);

// Picker entries (paths or file URIs) as text paths: paths unchanged, file URIs with an empty or
// "localhost" host converted, anything else skipped; decoded as lossy_utf8 does.
std::vector<std::string> entries_to_paths(const std::vector<std::string>& entries);

// text without Unicode white space at either end.
std::string trim_unicode(const std::string& text);

// A set of permissions granted to the pages of one origin in one window.
struct Capability {
    std::string id;
    std::string origin;  // "scheme://host[:port]"
    std::string window;
    std::vector<std::string> permissions;
};

// The capabilities added at run time. The boot screen's own set is fixed and not listed here.
struct Capabilities {
    std::mutex lock;
    std::vector<Capability> added;
};

// Every permission identifier the bridge knows: "allow-"/"deny-" for each program command, and
// the built-in "core:..." ones.
bool permission_exists(const std::string& id);
// Adds a capability; fails when an identifier is taken or a permission does not exist.
Result<void> add_capability(Capabilities& caps, Capability capability);
// Whether pages of origin in window may call command (deny wins over allow; default deny).
bool command_allowed(Capabilities& caps, const std::string& origin, const std::string& window,
                     const std::string& command);
// Gives the pages served at port the Studio's permission set, once per port.
Result<void> grant_studio(Capabilities& caps, Shell& shell, std::uint16_t port);
// The Studio's permissions, in the order they are granted.
const std::vector<std::string>& studio_permissions();

// One call from a page: the command, its arguments, and the caller's checked origin.
// NOLINTNEXTLINE(bugprone-exception-escape): its implicit moves are nlohmann::json's, noexcept
struct Call {
    std::string command;
    nlohmann::json args;
    std::string origin;
};

// The answer to a call: the result, or the rejection value (a text, or boot's error record).
struct Answer {
    Answer() = default;
    Answer(bool succeeded, nlohmann::json result) : ok(succeeded), value(std::move(result)) {}
    // A success whose value keeps the order of its object's keys (nlohmann::json sorts them).
    explicit Answer(nlohmann::ordered_json result)
        : ordered(std::make_shared<const nlohmann::ordered_json>(std::move(result))) {}

    bool ok = true;
    nlohmann::json value;
    std::shared_ptr<const nlohmann::ordered_json> ordered;  // sent in place of value when set
};
using Reply = std::function<void(Answer)>;

// What the commands reach. boot runs the boot sequence and answers through its Reply (from any
// thread); the other services are those of platform/app.h.
struct CommandContext {
    Shell& shell;
    Window& window;
    Services& services;
    Pickers& pickers;
    Runtime& runtime;
    Capabilities& caps;
    std::string version;
    std::function<void(Reply)> boot;
    // update_check and update_install (update/update.h): they answer through their Reply from
    // the UI thread; update_install does not answer when it succeeds (the application restarts).
    std::function<void(Reply)> update_check;
    std::function<void(Reply)> update_install;
};

// Runs call and answers through reply on the UI thread, exactly once. Call on the UI thread.
// Unknown commands answer "command ... not found"; commands the caller's origin may not call
// answer "command ... not allowed" and do not run.
void dispatch(CommandContext& ctx, const Call& call, Reply reply);

}  // namespace tavlo

// Where everything is: the search folders (the login shell's PATH plus well-known install
// locations), the Node.js runtime, the server, tools, runtime and registry folders, the workspace,
// and the parsers for what Node.js and the server print. Nothing here creates a file or folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tavlo {

namespace fs = std::filesystem;

struct Node {
    fs::path path;        // exactly as it was tried, not resolved
    std::string version;  // its answer to --version, trimmed
};

struct Version {
    std::uint32_t major = 0, minor = 0, patch = 0;
    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
    auto operator<=>(const Version&) const = default;
};

inline constexpr std::uint32_t MIN_NODE_MAJOR = 20;
inline constexpr std::chrono::milliseconds LOGIN_SHELL_DEADLINE{3000};
// A candidate's --version run is killed after this long and skipped.
inline constexpr std::chrono::milliseconds NODE_VERSION_DEADLINE{10000};

// HOME when set (even empty), else "/".
fs::path home_dir();

// The login shell's PATH followed by the known folders not already in it.
std::vector<fs::path> login_path(std::chrono::milliseconds deadline = LOGIN_SHELL_DEADLINE);
// The login shell to ask: SHELL when set and non-empty, else the account's shell, else /bin/sh.
std::string login_shell();
// The folders of the last non-blank line of a login shell's output.
std::vector<fs::path> parse_login_path_env(std::string_view bytes);
// Well-known install folders under home, in search order.
std::vector<fs::path> known_bin_dirs(const fs::path& home);
// Paths compared component by component ("/usr/bin/" equals "/usr/bin").
bool same_path(const fs::path& a, const fs::path& b);
// Whether path is dir or lies inside it, comparing whole components.
bool path_within(const fs::path& path, const fs::path& dir);

Result<Node> find_node(const std::vector<fs::path>& dirs, const std::optional<fs::path>& tools);
std::optional<Version> parse_node_version(std::string_view text);

Result<fs::path> server_dir(const std::optional<fs::path>& resources);
std::optional<fs::path> tools_dir(const std::optional<fs::path>& resources);
fs::path runtime_dir();
fs::path registry_home();
fs::path workspace(const fs::path& registry_home);

// The application's resources folder: <folder of the executable>/../share/tavlo.
std::optional<fs::path> resources_dir();

std::optional<std::string> parse_ready_line(std::string_view line);
std::optional<std::uint16_t> parse_preview_port(std::string_view line);
std::optional<std::uint16_t> port_of(std::string_view url);

}  // namespace tavlo

/*
 * Finds the programs and folders the shell needs and parses what Node.js and the server print. The
 * login shell is asked for PATH in its own process group under a deadline, then well-known install
 * folders not already listed are appended. Node candidates are run with --version in that order
 * until one meets MIN_NODE_MAJOR. The server, tools, runtime and registry folders come from
 * environment variables first, then from locations under the resources folder or home. The
 * workspace is the newest usable record among the registry's JSON files.
 */
#include "paths.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "guards.h"
#include "spawn.h"
#include "text.h"

namespace tavlo {

namespace {

using Clock = std::chrono::steady_clock;

// Cap on the login shell's buffered output: once it passes twice this (2 MiB), the front is cut
// back to 1 MiB, so trimming happens at most once per 1 MiB read rather than on every chunk.
constexpr std::size_t LOGIN_OUTPUT_KEPT = 1 << 20;

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// A variable that is set but empty counts as unset, so SHELL="" falls through to the account
// lookup.
std::optional<std::string> env_non_empty(const char* name) {
    auto v = env_value(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The error_code overload answers false for a missing or unreadable path instead of throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Splits on '/' and drops empty pieces, so "/usr//bin/" gives {"usr","bin"} with absolute true. A
// "." is dropped unless it opens a relative path: "a/./b" equals "a/b", but "./a" keeps its "."
// and differs from "a". ".." is kept, so nothing is resolved. The views point into p, which must
// outlive the result.
std::vector<std::string_view> components(std::string_view p, bool& absolute) {
    absolute = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t end = std::min(p.find('/', start), p.size());
        const auto part = p.substr(start, end - start);
        if (!part.empty() && !(part == "." && (!parts.empty() || absolute))) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Kills a child's whole group and the child itself, then reaps it.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_child(pid);
}

// Waits until pid has ended or the deadline passed, checking every 10 ms. The ended state, or
// none when the deadline passed or the question failed.
std::optional<ChildState> wait_until(pid_t pid, Clock::time_point deadline) {
    // try_wait comes before the deadline test, so a child that ended just before the deadline is
    // still reported as ended.
    for (;;) {
        const auto st = try_wait(pid);
        if (st.failed) return std::nullopt;
        if (st.ended) return st;
        if (Clock::now() >= deadline) return std::nullopt;
        wait_exit_for(pid, std::chrono::milliseconds(10));
    }
}

// A child whose standard output comes through a pipe.
struct Reading {
    pid_t pid = -1;
    UniqueFd out;  // the pipe's read end
};

// Starts program in a process group of its own, killed when this process dies, its standard output
// into a pipe; none when it cannot start.
std::optional<Reading> start_reading(const std::string& program, std::vector<std::string> args) {
    auto out = make_pipe();
    if (!out.ok()) return std::nullopt;
    SpawnSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.out = out.value().write.get();
    // A group of its own lets kill_and_reap's kill(-pid) reach the processes the child started as
    // well.
    spec.new_group = true;
    spec.parent_death_signal = SIGKILL;
    const auto started = spawn(spec);
    // The parent's write end is closed before anything is read; while it stays open the reader
    // never sees end of stream.
    out.value().write.reset();
    if (!started.ok()) return std::nullopt;
    return Reading{started.value(), std::move(out.value().read)};
}

// The login shell's PATH folders; empty when the shell cannot start, fails or is too slow.
std::vector<fs::path> login_part(std::chrono::milliseconds limit) {
    // "-lc" makes it a login shell, so the profile files run before printenv, and PATH is printed
    // after anything they print. This is why only the last non-blank line is parsed.
    auto child = start_reading(login_shell(), {"-lc", "printenv PATH"});
    if (!child) return {};
    const pid_t pid = child->pid;
    const auto deadline = Clock::now() + limit;

    // The reader hands over everything up to the end of the stream, or nothing on a read error.
    Cancel cancel;
    // The promise lets the caller wait for the output with the same deadline that bounds the
    // child's exit.
    std::promise<std::optional<std::string>> handed;
    auto handover = handed.get_future();
    // The lambda holds references to cancel and handed. The join below, which comes before every
    // return, keeps them alive for as long as the thread runs.
    std::thread reader = start_thread([fd = child->out.get(), &cancel, &handed] {
        std::string bytes;
        char buf[8192];
        for (;;) {
            const long n = read_some(fd, buf, sizeof buf, &cancel);
            if (n > 0) {
                bytes.append(buf, static_cast<std::size_t>(n));
                // Only the last line counts: a flooding profile keeps just its end.
                if (bytes.size() > 2 * LOGIN_OUTPUT_KEPT)
                    bytes.erase(0, bytes.size() - LOGIN_OUTPUT_KEPT);
                continue;
            }
            // A count of zero means end of stream and hands over the bytes; a negative count hands
            // over nothing.
            handed.set_value(n == 0 ? std::optional<std::string>(std::move(bytes)) : std::nullopt);
            return;
        }
    });

    std::string bytes;
    // When the deadline passes first, bytes stays empty, and the status check below rejects the
    // run anyway because the child cannot have ended in time.
    if (handover.wait_until(deadline) == std::future_status::ready) {
        if (auto v = handover.get()) bytes = std::move(*v);
    }
    // The deadline is shared, so this returns at once when the output wait already used it up.
    const auto ended = wait_until(pid, deadline);
    if (!ended) kill_and_reap(pid);
    // The cancel fires only after the child is reaped or killed, so a reader still blocked on the
    // pipe can end and the join cannot hang.
    cancel.fire();
    reader.join();
    // Only a normal exit with status 0 counts, so a killed or failing shell yields no folders even
    // when it printed some.
    if (!ended || !WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) return {};
    return parse_login_path_env(bytes);
}

// Runs a candidate with --version; its trimmed standard output when it ends with status 0.
std::optional<std::string> version_output(const fs::path& candidate) {
    auto child = start_reading(candidate.string(), {"--version"});
    if (!child) return std::nullopt;
    const pid_t pid = child->pid;
    const auto deadline = Clock::now() + NODE_VERSION_DEADLINE;

    std::string bytes;
    char buf[8192];
    // poll bounds each wait by the time left, so a child that keeps the pipe open without writing
    // cannot hold this loop past the deadline.
    pollfd fd{child->out.get(), POLLIN, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // Zero is poll's timeout; a negative value here is a real poll error.
        if (n <= 0) break;
        const long got = read_some(fd.fd, buf, sizeof buf, nullptr);
        if (got <= 0) break;
        // Reading continues past 64 KiB so the pipe keeps draining and the child is not blocked
        // writing; the excess is discarded. At most 65535 + 8192 bytes are kept.
        if (bytes.size() < 65536) bytes.append(buf, static_cast<std::size_t>(got));
    }
    // Reading and waiting share the one NODE_VERSION_DEADLINE, so a candidate costs at most about
    // 10 s in total.
    const auto ended = wait_until(pid, deadline);
    if (!ended) {
        kill_and_reap(pid);
        return std::nullopt;
    }
    if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) return std::nullopt;
    return std::string(trim(lossy_utf8(bytes)));
}

// The first record of a registry file, or none when the file is unusable. Strict: not valid
// JSON, not an object, a duplicate key at any depth, or a wrong type all skip the file.
struct Entry {
    // The workspace text as stored; workspace() checks later that it is absolute and exists.
    std::string workspace;
    // Empty when the key is absent, so such records sort after every dated one.
    std::string opened;
};

std::optional<Entry> read_entry(const fs::path& file) {
    // The 1 MiB cap is checked from the file size before anything is read.
    constexpr std::uintmax_t MAX_SIZE = 1 << 20;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_SIZE) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;

    // A stack with one key list per open object. Arrays push nothing, so the keys of an object
    // inside an array are checked only among themselves.
    std::vector<std::vector<std::string>> keys;  // the keys seen in each open object
    bool duplicate = false;
    // Returning true keeps every value, so the callback only records duplicates. For example,
    // {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} is rejected.
    const auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            keys.emplace_back();
        } else if (event == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == E::key && !keys.empty()) {
            const auto& k = parsed.get_ref<const std::string&>();
            auto& seen = keys.back();
            if (std::find(seen.begin(), seen.end(), k) != seen.end()) duplicate = true;
            seen.push_back(k);
        }
        return true;
    };
    // With exceptions off, invalid JSON gives a discarded value instead of throwing.
    const auto doc = nlohmann::json::parse(text, check, /*allow_exceptions=*/false);
    if (duplicate || doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto ws = doc.find("workspace");
    if (ws == doc.end() || !ws->is_string()) return std::nullopt;
    Entry e{ws->get<std::string>(), ""};
    const auto opened = doc.find("opened");
    if (opened != doc.end()) {
        if (!opened->is_string()) return std::nullopt;
        e.opened = opened->get<std::string>();
    }
    return e;
}

}  // namespace

fs::path home_dir() {
    const auto home = env_value("HOME");
    return home ? fs::path(*home) : fs::path("/");
}

std::string login_shell() {
    if (auto shell = env_non_empty("SHELL")) return *shell;
    // No SHELL: the account's own login shell, as a login would have started it.
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        pw.pw_shell != nullptr && *pw.pw_shell != '\0') {
        return pw.pw_shell;
    }
    return "/bin/sh";
}

// Every line is scanned and the last non-blank one wins, after trailing CRs are removed. For
// example, "Welcome\n/usr/bin:/bin\n\n" gives /usr/bin and /bin. Pieces that do not start with '/'
// are dropped, including the empty ones in "::". chosen points into text, which lives until the
// return.
std::vector<fs::path> parse_login_path_env(std::string_view bytes) {
    const std::string text = lossy_utf8(bytes);
    std::string_view chosen;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line(text.data() + start, end - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim(line).empty()) chosen = trim(line);
        start = end + 1;
    }
    std::vector<fs::path> dirs;
    start = 0;
    while (!chosen.empty() && start <= chosen.size()) {
        const std::size_t end = std::min(chosen.find(':', start), chosen.size());
        const auto piece = chosen.substr(start, end - start);
        if (!piece.empty() && piece.front() == '/') dirs.emplace_back(std::string(piece));
        start = end + 1;
    }
    return dirs;
}

std::vector<fs::path> known_bin_dirs(const fs::path& home) {
    // Fixed folders come first, then each version manager's installed versions, newest first, then
    // the system folders. Folders are listed whether or not they exist.
    std::vector<fs::path> dirs = {
        "/opt/homebrew/bin",   "/home/linuxbrew/.linuxbrew/bin",
        "/usr/local/bin",      home / ".volta/bin",
        home / ".local/bin",   home / ".npm-global/bin",
        home / ".asdf/shims",  home / ".local/share/mise/shims",
        home / "Library/pnpm", home / ".local/share/pnpm",
    };
    for (const auto& root : {home / ".nvm/versions/node", home / ".local/share/fnm/node-versions",
                             home / "Library/Application Support/fnm/node-versions"}) {
        struct Found {
            fs::path entry;
            std::optional<Version> version;
        };
        std::vector<Found> found;
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        // A missing root sets ec, and that manager contributes nothing.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto& entry = it->path();
            found.push_back({entry, parse_node_version(lossy_utf8(entry.filename().string()))});
        }
        // Parsed versions come in descending order, and names that are not versions follow in
        // directory order, because the sort is stable. For example, v18.1.0, foo, v22.3.0 becomes
        // v22.3.0, v18.1.0, foo.
        std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
            if (a.version && b.version) return *a.version > *b.version;
            return a.version.has_value() && !b.version.has_value();
        });
        for (const auto& f : found) {
            const auto installed = f.entry / "installation/bin";
            // The installation/bin folder is used when it exists; otherwise the version's plain
            // bin folder is used.
            dirs.push_back(is_dir(installed) ? installed : f.entry / "bin");
        }
    }
    for (const char* d : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) dirs.emplace_back(d);
    return dirs;
}

// The comparison is purely textual: no symlink or ".." is resolved, so "/usr/../usr/bin" differs
// from "/usr/bin".
bool same_path(const fs::path& a, const fs::path& b) {
    bool abs_a = false, abs_b = false;
    const auto ca = components(a.native(), abs_a);
    const auto cb = components(b.native(), abs_b);
    return abs_a == abs_b && ca == cb;
}

bool path_within(const fs::path& path, const fs::path& dir) {
    bool abs_p = false, abs_d = false;
    const auto cp = components(path.native(), abs_p);
    const auto cd = components(dir.native(), abs_d);
    // A component prefix match means "/usr/binx" is not within "/usr/bin", while equal paths count
    // as within.
    return abs_p == abs_d && cp.size() >= cd.size() && std::equal(cd.begin(), cd.end(), cp.begin());
}

// The login shell's order and its duplicates are kept; a known folder is appended only when no
// listed folder is textually the same.
std::vector<fs::path> login_path(std::chrono::milliseconds deadline) {
    auto dirs = login_part(deadline);
    for (auto& known : known_bin_dirs(home_dir())) {
        const bool present = std::any_of(dirs.begin(), dirs.end(),
                                         [&](const fs::path& d) { return same_path(d, known); });
        if (!present) dirs.push_back(std::move(known));
    }
    return dirs;
}

// Candidates are TAVLO_NODE, then the bundled tools' node, then node in each folder, in that
// order. The first one whose major version is MIN_NODE_MAJOR or more wins, with its version text
// as printed. Candidates that fail to run or print no version are skipped silently, and only the
// too-old ones are named in the error.
Result<Node> find_node(const std::vector<fs::path>& dirs, const std::optional<fs::path>& tools) {
    std::vector<fs::path> candidates;
    if (auto v = env_value("TAVLO_NODE")) candidates.emplace_back(*v);
    if (tools) candidates.push_back(*tools / "node/bin/node");
    for (const auto& d : dirs) candidates.push_back(d / "node");

    std::vector<fs::path> tried;
    std::vector<std::string> too_old;
    for (const auto& candidate : candidates) {
        if (std::any_of(tried.begin(), tried.end(),
                        [&](const fs::path& t) { return same_path(t, candidate); })) {
            continue;
        }
        // Only existing files are recorded as tried. A duplicate of a missing candidate fails this
        // same test again.
        if (!is_file(candidate)) continue;
        tried.push_back(candidate);
        const auto text = version_output(candidate);
        if (!text) continue;
        const auto version = parse_node_version(*text);
        if (!version) continue;
        if (version->major >= MIN_NODE_MAJOR) return Node{candidate, *text};
        too_old.push_back(*text + " at " + candidate.string());
    }
    const std::string min = std::to_string(MIN_NODE_MAJOR);
    if (too_old.empty()) return Error{"node", "Node " + min + "+ is needed and none was found."};
    std::string list;
    // The text is joined with ", ", for example "v18.19.0 at /usr/bin/node, v16.20.2 at
    // /usr/local/bin/node".
    for (const auto& t : too_old) list += (list.empty() ? "" : ", ") + t;
    return Error{"node", "Node " + min + "+ is needed; found only " + list + "."};
}

// Reads the first non-blank line with an optional leading 'v', then major.minor and the leading
// digits of the third part. So "v20.11.1\n" gives {20,11,1}, "v21.0.0-pre" gives {21,0,0}, and
// "20.1" gives none.
std::optional<Version> parse_node_version(std::string_view text) {
    std::string_view line;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const auto t = trim(text.substr(start, end - start));
        if (!t.empty()) {
            line = t;
            break;
        }
        start = end + 1;
    }
    if (line.empty()) return std::nullopt;
    if (line.front() == 'v') line.remove_prefix(1);
    const auto dot1 = line.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    const auto dot2 = line.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return std::nullopt;
    const auto major = parse_u32(line.substr(0, dot1));
    const auto minor = parse_u32(line.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!major || !minor) return std::nullopt;
    auto third = line.substr(dot2 + 1);
    std::size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    const auto patch = parse_u32(third.substr(0, digits));
    if (digits == 0 || !patch) return std::nullopt;
    return Version{*major, *minor, *patch};
}

Result<fs::path> server_dir(const std::optional<fs::path>& resources) {
    constexpr const char* SCRIPT = "bin/tavlo-mcp.mjs";
    // A set TAVLO_SERVER_DIR is final: when it lacks the script, the error is returned without
    // looking in the resources folder.
    if (auto v = env_value("TAVLO_SERVER_DIR")) {
        const fs::path dir(*v);
        if (is_file(dir / SCRIPT)) return dir;
        return Error{"server", "TAVLO_SERVER_DIR " + dir.string() + " has no bin/tavlo-mcp.mjs"};
    }
    if (resources) {
        for (const auto& dir : {*resources / "server", *resources / "resources/server"}) {
            if (is_file(dir / SCRIPT)) return dir;
        }
    }
    return Error{"server", "The Tavlo server isn't in this app (resources/server is missing)."};
}

std::optional<fs::path> tools_dir(const std::optional<fs::path>& resources) {
    // TAVLO_BIN is taken without checking its contents, while a resource folder counts only when
    // it holds node/bin/node.
    if (auto v = env_non_empty("TAVLO_BIN")) return fs::path(*v);
    if (resources) {
        for (const auto& dir : {*resources / "tools", *resources / "resources/tools"}) {
            if (is_file(dir / "node/bin/node")) return dir;
        }
    }
    return std::nullopt;
}

fs::path runtime_dir() {
    if (auto v = env_non_empty("TAVLO_RUNTIME")) return fs::path(*v);
    // The per-user data folder of the freedesktop base-directory rules.
    if (auto data = env_non_empty("XDG_DATA_HOME"); data && data->front() == '/')
        return fs::path(*data) / "tavlo";
    return home_dir() / ".local/share/tavlo";
}

fs::path registry_home() {
    if (auto v = env_non_empty("TAVLO_HOME")) return fs::path(*v);
    return home_dir() / ".tavlo";
}

// Every .json record under projects is read, and the records are sorted by opened, descending, as
// plain strings. The first workspace that is absolute and an existing folder wins. Records with
// equal opened keep the directory's iteration order.
fs::path workspace(const fs::path& registry_home) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(registry_home / "projects", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto& file = it->path();
        if (file.extension() != ".json") continue;
        if (auto e = read_entry(file)) entries.push_back(std::move(*e));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.opened > b.opened; });
    for (const auto& e : entries) {
        fs::path ws(e.workspace);
        if (ws.is_absolute() && is_dir(ws)) return ws;
    }
    return home_dir() / "Tavlo";
}

std::optional<fs::path> resources_dir() {
    std::error_code ec;
    // On Linux, /proc/self/exe links to the running program, so /opt/tavlo/bin/tavlo-desktop gives
    // /opt/tavlo/share/tavlo. Whether that folder exists is not checked.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return (exe.parent_path() / "../share/tavlo").lexically_normal();
}

namespace {

// The first word after the first mark in line; empty when there is none.
std::string_view word_after(std::string_view line, std::string_view mark) {
    // Only the first occurrence of mark is used.
    const auto at = line.find(mark);
    if (at == std::string_view::npos) return {};
    return first_word(line.substr(at + mark.size()));
}

}  // namespace

std::optional<std::string> parse_ready_line(std::string_view line) {
    const auto word = word_after(line, "Studio at ");
    if (word.empty()) return std::nullopt;
    if (!word.starts_with("http://") && !word.starts_with("https://")) return std::nullopt;
    if (!port_of(word)) return std::nullopt;
    return std::string(word);
}

std::optional<std::uint16_t> parse_preview_port(std::string_view line) {
    // The mark is matched as raw UTF-8 bytes.
    const auto word = word_after(line, "\xC2\xB7 preview ");
    if (word.size() < 17 || !word.starts_with("http://127.0.0.1:") ||
        !word.ends_with("/preview.html")) {
        return std::nullopt;
    }
    return port_of(word);
}

std::optional<std::uint16_t> port_of(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find('/'));
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return parse_u16(rest.substr(colon + 1));
}

}  // namespace tavlo

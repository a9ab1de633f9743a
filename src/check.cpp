#include "check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "log.h"
#include "shell.h"
#include "spawn.h"
#include "text.h"

namespace tavlo {

namespace {

void out_line(const std::string& text) {
    write_all(STDOUT_FILENO, text + "\n");
}

// An empty folder owned by this user that nobody else may enter: what a mkdir 0700 of ours made.
bool fresh_and_ours(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd.get()), ::closedir);
    if (!entries) return false;
    fd.release();  // the DIR owns it now
    while (const dirent* e = ::readdir(entries.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") return false;
    }
    return true;
}

// The temporary workspace sits in a folder every account can write to (/tmp): another account
// could have made it in advance, to read or plant what the server finds there. It is made here,
// private; an existing one is used only when it is empty and ours (left by an earlier run of this
// process id). An error text when neither holds.
Result<void> claim_temporary(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    int error = errno;
    if (error == ENOENT) {  // a temporary folder that does not exist yet: made like any workspace
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) == 0) return {};
        error = errno;
    }
    if (error == EEXIST && fresh_and_ours(dir)) return {};
    return Error{
        "workspace",
        "Couldn't create " + dir.string() + ": " +
            (error == EEXIST ? "it already exists and is not an empty folder private to this user"
                             : describe_errno(error))};
}

}  // namespace

bool wants_check(const char* value) {
    if (value == nullptr || *value == '\0') return false;
    const std::string_view v(value);
    return v != "0" && lossy_utf8(v) == v;
}

int check(bool strict, const StartOptions& options) {
    const std::string token = new_token();
    const auto resources = resources_dir();
    const fs::path temporary = temp_dir() / ("tavlo-desktop-check-" + std::to_string(::getpid()));
    const char* ws_env = std::getenv("TAVLO_WORKSPACE");
    const fs::path workspace = ws_env != nullptr ? fs::path(ws_env) : temporary;

    if (ws_env == nullptr) {
        if (auto claimed = claim_temporary(temporary); !claimed.ok()) {
            const auto& e = claimed.error();
            log_debug(e);
            write_stderr_line("check: FAIL start (" + boot_kind(e) + "): " + e.text);
            return 1;
        }
    }
    auto started = start_sidecar(nullptr, token, resources, workspace, options);
    if (!started.ok()) {
        const auto& e = started.error();
        log_debug(e);
        write_stderr_line("check: FAIL start (" + boot_kind(e) + "): " + e.text);
        return 1;
    }
    auto sidecar = std::move(started.value());
    out_line(sidecar->url);

    const std::string lenient_label =
        "GET /api/project without the token \xE2\x86\x92 200 or 401 (401 required once the server "
        "enforces the token)";
    const std::string probes[3][2] = {
        {"/", "GET / \xE2\x86\x92 200"},
        {"/api/project", "GET /api/project with the token \xE2\x86\x92 200"},
        {"/api/project",
         strict ? "GET /api/project without the token \xE2\x86\x92 401" : lenient_label},
    };
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (i == 1) headers.emplace_back("Authorization", "Bearer " + token);
        const auto& label = probes[i][1];
        const auto status = http_status(sidecar->port, probes[i][0], headers);
        if (!status.ok()) {
            out_line("check: FAIL " + label + ": " + status.error().text);
            ++failures;
            continue;
        }
        const auto code = status.value();
        const bool pass = i < 2 ? code == 200 : (code == 401 || (!strict && code == 200));
        out_line(std::string(pass ? "check: ok   " : "check: FAIL ") + label + ": " +
                 std::to_string(code));
        if (!pass) ++failures;
    }

    sidecar->stop();
    if (sidecar->exited()) {
        out_line("check: ok   server stopped");
    } else {
        out_line("check: FAIL the server is still running after stop");
        ++failures;
    }
    sidecar.reset();

    // Only the folder made for this run is removed; a TAVLO_WORKSPACE folder never is.
    if (ws_env == nullptr) {
        std::error_code ec;
        fs::remove_all(temporary, ec);
    }

    if (failures > 0) {
        out_line("check: " + std::to_string(failures) + " failed");
        return 1;
    }
    out_line("check: passed");
    return 0;
}

}  // namespace tavlo

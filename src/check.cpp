#include "check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "shell.h"
#include "spawn.h"
#include "text.h"

namespace tavlo {

namespace {

void out_line(const std::string& text) {
    write_all(STDOUT_FILENO, text + "\n");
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

    auto started = start_sidecar(nullptr, token, resources, workspace, options);
    if (!started.ok()) {
        const auto& e = started.error();
        write_all(STDERR_FILENO, "check: FAIL start (" + e.kind + "): " + e.message + "\n");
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
            out_line("check: FAIL " + label + ": " + status.error());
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

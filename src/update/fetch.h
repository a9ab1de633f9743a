// HTTPS requests of the updater with libcurl: the release description as text, the archive into
// a file with a callback for every received part.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "result.h"

namespace tavlo::update {

// Where requests may go and whom they trust.
struct Transport {
    // A CA bundle that alone is trusted; empty: the system's store.
    std::string ca_file;
    // Test builds only: also plain http to a loopback address.
    bool allow_loopback_http = false;
    // Set: a transfer under way gives up once it reads true (checked at least once a second).
    const std::atomic<bool>* cancelled = nullptr;
};

// Succeeds when url may be fetched under transport: https with a host, or (when allowed) http on
// 127.0.0.1, ::1 or localhost. Otherwise the error's sentence says why not.
Result<void> allow_url(const std::string& url, const Transport& transport);

struct Response {
    long status = 0;
    std::string body;
};
// GET url; the body is kept only for a success status. Fails when no answer was had (nothing to
// connect to, TLS) and when the body is larger than max_body.
Result<Response> get_text(const std::string& url, const Transport& transport, std::size_t max_body);

// Called for each received part with its length and the announced size (nullopt when the server
// announced none). Returning false stops the download.
using OnPart =
    std::function<bool(const char* data, std::size_t size, std::optional<std::uint64_t> total)>;
// GET url and hand each part of a success answer to on_part. Succeeds when the whole body
// arrived, else the error's sentence names what failed (including a non-success status).
Result<void> download(const std::string& url, const Transport& transport, const OnPart& on_part);

}  // namespace tavlo::update

/*
 * Runs the updater's HTTP requests on libcurl easy handles. allow_url vets each address first.
 * prepare builds a handle with the shared protocol, certificate, redirect, timeout and cancel
 * settings; get_text or download then adds a write callback and a sink struct on its own stack.
 * on_text collects a bounded body for a success status, while on_download passes each part to the
 * caller's OnPart. Each sink and the error buffer must outlive the blocking curl_easy_perform.
 */
#include "update/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavlo::update {
namespace {

// One deleter with an overload for each libcurl type serves all three unique_ptr aliases below.
struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using UrlHandle = std::unique_ptr<CURLU, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

void ensure_curl() {
    // curl_global_init is not thread-safe in libcurl 7.88; run it once before any handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(u, part, &raw, 0) != CURLUE_OK) return std::nullopt;
    // text frees libcurl's copy when the function returns, after it has been copied into the
    // returned string.
    CurlText text(raw);
    return std::string(raw);
}

// libcurl calls this at least once a second, also while nothing arrives; non-zero aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// A handle with what every request shares: the protocols, the trust, redirects, and stall limits.
Easy prepare(const std::string& url, const Transport& transport, char* error_buffer) {
    ensure_curl();
    Easy easy(curl_easy_init());
    if (!easy) return easy;
    CURL* c = easy.get();
    const char* protocols = transport.allow_loopback_http ? "http,https" : "https";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects (a release archive often lives behind one) never leave https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!transport.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, transport.ca_file.c_str());
        // Clearing CAPATH keeps a built-in certificate folder from being trusted in addition to
        // the given bundle.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer slower than 1 byte/s for 60 s counts as stalled; no total limit, since an archive
    // on a slow line may take long.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which libcurl requires when
    // handles are used from more than one thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tavlo-updater");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // Emptied here so that describe can tell whether libcurl wrote a detail during this transfer.
    error_buffer[0] = '\0';
    if (transport.cancelled != nullptr) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, transport.cancelled);
        // Progress callbacks are off by default in libcurl, so without this line on_progress would
        // never run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    return easy;
}

std::string describe(CURLcode code, const char* error_buffer) {
    // libcurl's generic sentence for code is used only when the buffer stayed empty.
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return detail;
}

// State of one get_text transfer. curl lets the callback read the status, and too_large tells
// get_text why the transfer failed.
struct TextSink {
    CURL* curl;
    std::string body;
    std::size_t max;
    bool too_large = false;
};

std::size_t on_text(char* data, std::size_t one, std::size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // A non-success body is consumed and dropped, so the transfer still completes and get_text
    // sees the status. Returning less than was given makes libcurl stop with a write error: with
    // max 1000, 990 bytes kept and a 20-byte part, too_large is set.
    if (status < 200 || status > 299) return one * n;  // an error page is not kept
    if (sink->body.size() + n > sink->max) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, one * n);
    return one * n;
}

struct PartSink {
    CURL* curl;
    const OnPart* on_part;
    long bad_status = 0;
    bool stopped = false;
};

std::size_t on_download(char* data, std::size_t one, std::size_t n, void* user) {
    auto* sink = static_cast<PartSink*>(user);
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // Unlike on_text, a non-success answer aborts at its first part, and the status is kept for
    // download's message.
    if (status < 200 || status > 299) {
        sink->bad_status = status;
        return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = std::uint64_t(length);
    if (!(*sink->on_part)(data, one * n, total)) {
        sink->stopped = true;
        return 0;
    }
    return one * n;
}

}  // namespace

Result<void> allow_url(const std::string& url, const Transport& transport) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return Error{"address", "The update address \"" + url + "\" is not a URL."};
    }
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return Error{"address", "The update address \"" + url + "\" names no host."};
    // A scheme that can't be read gives nullopt, which equals neither string and falls through to
    // the refusal.
    if (scheme == "https") return {};
    // Only these exact spellings count, and the IPv6 loopback is compared in its bracketed form.
    bool loopback = *host == "127.0.0.1" || *host == "[::1]" || *host == "localhost";
    if (scheme == "http" && loopback && transport.allow_loopback_http) return {};
    return Error{"address", "The update address \"" + url + "\" is not an https address."};
}

Result<Response> get_text(const std::string& url, const Transport& transport,
                          std::size_t max_body) {
    if (auto allowed = allow_url(url, transport); !allowed.ok()) return allowed.error();
    char error_buffer[CURL_ERROR_SIZE];
    Easy easy = prepare(url, transport, error_buffer);
    if (!easy) return Error{"request", "The network library couldn't start a request."};
    TextSink sink{easy.get(), {}, max_body};
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_text);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(easy.get());
    Response r;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &r.status);
    // Checked before code because on_text's abort shows up as a write error, and the size message
    // says more. A non-success status without a transfer error returns a Response with its status
    // set and an empty body.
    if (sink.too_large) {
        return Error{"request", "The update server's answer is larger than " +
                                    std::to_string(max_body) + " bytes."};
    }
    if (code != CURLE_OK) {
        return Error{"request", "The update server couldn't be reached: " +
                                    describe(code, error_buffer) + "."};
    }
    r.body = std::move(sink.body);
    return r;
}

Result<void> download(const std::string& url, const Transport& transport, const OnPart& on_part) {
    if (auto allowed = allow_url(url, transport); !allowed.ok()) return allowed;
    char error_buffer[CURL_ERROR_SIZE];
    Easy easy = prepare(url, transport, error_buffer);
    if (!easy) return Error{"download", "The network library couldn't start a request."};
    PartSink sink{easy.get(), &on_part};
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_download);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // bad_status comes first for the same reason as too_large in get_text. The second test covers
    // a non-success answer with no body, where on_download never ran. A cancel through on_progress
    // falls through to the generic message below.
    if (sink.bad_status != 0 || (code == CURLE_OK && (status < 200 || status > 299))) {
        return Error{"download",
                     "The update server answered the download with status " +
                         std::to_string(sink.bad_status != 0 ? sink.bad_status : status) + "."};
    }
    if (sink.stopped) return Error{"download", "The download was stopped."};
    if (code != CURLE_OK) {
        return Error{"download",
                     "The update couldn't be downloaded: " + describe(code, error_buffer) + "."};
    }
    return {};
}

}  // namespace tavlo::update

/*
 * Parses absolute URLs with GLib's GUri into Url parts, keeping percent-encoding, and normalises
 * them so equal addresses compare equal as text. url_text writes a Url back, and origin_of chains
 * the two, keeping only scheme, host and port. The -1 default-port sentinel ties the steps
 * together: it drops default ports, and it limits host lower-casing and the "/" path to http and
 * https.
 */
#include "window/url.h"

#include <glib.h>

namespace tavlo {
namespace {

// -1 means no known default; any other scheme keeps its host case and its empty path.
int default_port(const std::string& scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return -1;
}

std::optional<std::string> copy_text(const char* s) {
    if (s == nullptr) return std::nullopt;
    return std::string(s);
}

}  // namespace

std::optional<Url> parse_url(const std::string& text) {
    g_autoptr(GUri) uri = g_uri_parse(
        text.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), nullptr);
    // Relative references and malformed text come back null.
    if (uri == nullptr) return std::nullopt;
    Url u;
    u.scheme = g_uri_get_scheme(uri);
    for (char& c : u.scheme) c = g_ascii_tolower(c);
    u.user = copy_text(g_uri_get_user(uri));
    u.password = copy_text(g_uri_get_password(uri));
    u.host = copy_text(g_uri_get_host(uri));
    // Hosts of http and https are case-insensitive; they compare in lower case.
    if (u.host && default_port(u.scheme) != -1) {
        for (char& c : *u.host) c = g_ascii_tolower(c);
    }
    u.port = g_uri_get_port(uri);
    if (u.port == default_port(u.scheme)) u.port = -1;
    u.path = std::string(g_uri_get_path(uri));
    if (u.path.empty() && default_port(u.scheme) != -1) u.path.assign(1, '/');
    u.query = copy_text(g_uri_get_query(uri));
    u.fragment = copy_text(g_uri_get_fragment(uri));
    return u;
}

std::string url_text(const Url& u) {
    std::string s = u.scheme + ":";
    if (u.host) {
        s += "//";
        // An empty user is left out, and so is any password with it.
        if (u.user && !u.user->empty()) {
            s += *u.user;
            if (u.password && !u.password->empty()) {
                s += ':';
                s += *u.password;
            }
            s += "@";
        }
        // An IPv6 literal keeps its brackets.
        bool ipv6 = u.host->find(':') != std::string::npos;
        if (ipv6) s += '[';
        s += *u.host;
        if (ipv6) s += ']';
        if (u.port != -1) {
            s += ':';
            s += std::to_string(u.port);
        }
    }
    s += u.path;
    if (u.query) s += "?" + *u.query;
    if (u.fragment) s += "#" + *u.fragment;
    return s;
}

std::optional<std::string> origin_of(const std::string& url) {
    auto u = parse_url(url);
    // A URL with an empty authority has no origin, the same as one without a host.
    if (!u || !u->host || u->host->empty()) return std::nullopt;
    Url origin;
    origin.scheme = u->scheme;
    origin.host = u->host;
    origin.port = u->port;
    return url_text(origin);
}

}  // namespace tavlo

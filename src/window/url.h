// Absolute URLs split into their parts (GLib's parser), written back normalised, and their
// origins. Used by the navigation rules, the commands and the GTK layer's scheme handler.
#pragma once

#include <optional>
#include <string>

namespace tavlo {

// An absolute URL split into its parts, as written (percent-encoding kept). port is -1 when the
// URL names none or names its scheme's default; http and https get "/" for an empty path.
struct Url {
    std::string scheme;  // lower case
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // nullopt for URLs without an authority (mailto:, about:)
    int port = -1;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

std::optional<Url> parse_url(const std::string& text);
// The URL written back as text, normalised (lower-case scheme, "/" path for http and https, no
// default port).
std::string url_text(const Url& url);
// "scheme://host[:port]" for URLs with a host; nullopt otherwise.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace tavlo

/*
 * Builds the update endpoint's address for this machine and reads the endpoint's JSON release
 * description into a Release. platform_name gives the key that parse_release looks up under
 * "platforms". Without that object, the top-level "url" and "signature" are read instead.
 */
#include "update/release.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

namespace tavlo::update {
namespace {

// The search resumes after the inserted text, so a replacement that contains what is not replaced
// again: "{{arch}}" becomes "x86_64" and scanning continues past it.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Returns a pointer into object, or nullptr when the key is missing or its value is not a string.
const nlohmann::json* text_field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &*it;
}

}  // namespace

std::string platform_name() {
    struct utsname u {};
    // A failing uname yields "linux-unknown"; "arm64" is folded into "aarch64" so both spellings
    // map to the same key, and "x86_64" gives "linux-x86_64".
    std::string arch = uname(&u) == 0 ? u.machine : "unknown";
    if (arch == "arm64") arch = "aarch64";
    return "linux-" + arch;
}

std::string endpoint_for(std::string endpoint, const std::string& target, const std::string& arch) {
    replace_all(endpoint, "{{target}}", target);
    replace_all(endpoint, "{{arch}}", arch);
    return endpoint;
}

Result<Release> parse_release(const std::string& body, const std::string& platform) {
    // Parsing without exceptions turns malformed JSON into a discarded value rather than a throw.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return Error{"check", "The update server's release description is not a JSON object."};
    }
    const nlohmann::json* version = text_field(doc, "version");
    if (version == nullptr || version->get_ref<const std::string&>().empty()) {
        return Error{"check", "The update server's release description names no version."};
    }
    Release r;
    r.version = version->get<std::string>();
    // A null "notes" counts as absent; any other non-string value is an error.
    if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) {
            return Error{"check", "The update server's release notes are not text."};
        }
        r.notes = it->get<std::string>();
    }
    if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null() && !it->is_string()) {
        return Error{"check", "The update server's release date is not text."};
    }
    // When "platforms" exists it must list this platform; the top-level url and signature are then
    // ignored.
    const nlohmann::json* entry = &doc;
    if (auto it = doc.find("platforms"); it != doc.end()) {
        if (!it->is_object()) {
            return Error{"check", "The update server's platform list is not a JSON object."};
        }
        auto p = it->find(platform);
        if (p == it->end() || !p->is_object()) {
            return Error{"check", "The update server offers no build of version " + r.version +
                                      " for " + platform + "."};
        }
        entry = &*p;
    }
    const nlohmann::json* url = text_field(*entry, "url");
    const nlohmann::json* signature = text_field(*entry, "signature");
    if (url == nullptr || signature == nullptr) {
        return Error{"check",
                     "The update server's release description lacks the archive's "
                     "address or its signature."};
    }
    r.url = url->get<std::string>();
    r.signature = signature->get<std::string>();
    return r;
}

}  // namespace tavlo::update

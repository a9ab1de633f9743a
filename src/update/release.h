// The release description the update endpoint answers with, and the endpoint's address.
#pragma once

#include <optional>
#include <string>

#include "result.h"

namespace tavlo::update {

// What a check found: enough to download, verify and name the update.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;        // the archive
    std::string signature;  // Base64 text of the whole .minisig file
};

// This machine's target name in the release description: "linux-x86_64", "linux-aarch64".
std::string platform_name();
// endpoint with every "{{target}}" replaced by target and every "{{arch}}" by arch.
std::string endpoint_for(std::string endpoint, const std::string& target, const std::string& arch);

// Reads "version", "notes" and either "platforms"[platform] or the top-level "url" and
// "signature". "pub_date" is optional and, when present, must be text.
Result<Release> parse_release(const std::string& body, const std::string& platform);

}  // namespace tavlo::update

/*
 * Copies test settings from environment variables into the update settings and check intervals,
 * leaving each value unchanged when its variable is unset or empty.
 */
#include "update/test_overrides.h"

#include <cstdlib>

namespace tavlo::update {
namespace {

// An empty value counts as unset.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

void apply_test_overrides(Settings& settings, Intervals& intervals) {
    if (const char* v = env("TAVLO_TEST_UPDATE_ENDPOINT")) {
        settings.endpoint = v;
        // Setting a test endpoint also allows plain http to a loopback address.
        settings.transport.allow_loopback_http = true;
    }
    if (const char* v = env("TAVLO_TEST_UPDATE_CA")) settings.transport.ca_file = v;
    if (const char* v = env("TAVLO_TEST_UPDATE_KEY")) settings.public_key = v;
    if (const char* v = env("TAVLO_TEST_UPDATE_VERSION")) settings.version = v;
    if (const char* v = env("TAVLO_TEST_UPDATE_FIRST_MS")) {
        // strtoll is unchecked, so text that does not start with a number gives an interval of 0
        // ms.
        intervals.first = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
    }
    if (const char* v = env("TAVLO_TEST_UPDATE_EVERY_MS")) {
        intervals.every = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
    }
}

}  // namespace tavlo::update

// Test builds only (linked into tavlo-desktop-testable, never into tavlo-desktop): the update
// endpoint, the one trusted certificate, the key, the version and the background intervals may
// come from the environment, so the tests can point the window at their own update server.
#pragma once

#include "update/update.h"

namespace tavlo::update {

// TAVLO_TEST_UPDATE_ENDPOINT, TAVLO_TEST_UPDATE_CA, TAVLO_TEST_UPDATE_KEY,
// TAVLO_TEST_UPDATE_VERSION, TAVLO_TEST_UPDATE_FIRST_MS, TAVLO_TEST_UPDATE_EVERY_MS; each only
// when set. A test endpoint may also be plain http on a loopback address.
void apply_test_overrides(Settings& settings, Intervals& intervals);

}  // namespace tavlo::update

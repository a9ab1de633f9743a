// The headless self-check: the real server start without a window, three HTTP probes, the stop,
// one verdict line each on standard output. Needs no display.
#pragma once

#include <filesystem>
#include <optional>

#include "boot.h"

namespace tavlo {

// Whether a TAVLO_DESKTOP_CHECK value selects the self-check: set, non-empty, valid UTF-8 and
// not exactly "0".
bool wants_check(const char* value);

// Runs the self-check and returns the exit code, 0 when everything passed, else 1. strict: the
// server must refuse /api/project without the token.
int check(bool strict, const StartOptions& options = {});

}  // namespace tavlo

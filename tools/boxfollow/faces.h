// The face seed: a face, or else an upper body, near the seed time.
#pragma once

#include "boxfollow/run.h"

namespace tv::boxfollow {

// Runs the search: sets run.box and run.seedAt and writes the note line, or ends the run with
// "no face at" (status 3; under TV_DEBUG preceded by the last failed run of a network, if any).
// A model that cannot be loaded ends the run with status 1.
void face_seed(Run& run);

}  // namespace tv::boxfollow

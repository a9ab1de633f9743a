// The restart after an update: the shell leaves through its orderly exit (the studio server is
// stopped first), then the process replaces itself with the new installation's program.
#pragma once

#include <filesystem>

namespace tavlo::update {

// Records program (the new tavlo-desktop) and the old tree to remove before starting it.
void request_relaunch(const std::filesystem::path& program, const std::filesystem::path& old_tree);
// Whether a relaunch was requested.
bool relaunch_requested();
// When a relaunch was requested: removes the old tree and replaces the process with the program
// (same pid, no arguments but its name). Returns only when none was requested or exec failed,
// after writing a "[desktop] " line saying so.
void relaunch_if_requested();

}  // namespace tavlo::update

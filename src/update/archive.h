// Installing an update archive (a .tar.gz of the installation tree: bin/, share/tavlo/...): it is
// unpacked into a fresh folder beside the installation and swapped in by rename, so a failed or
// interrupted install leaves the running installation as it was.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace tavlo::update {

// The installation folder of the running program: the folder above the executable's own.
std::filesystem::path running_installation();

// A hidden name beside dir in the same folder: "." + dir's name + suffix.
std::filesystem::path beside(const std::filesystem::path& dir, const std::string& suffix);

// Succeeds when the user may replace dir (it and its parent are writable); else the error's text
// is the sentence the install command rejects with.
Result<void> replaceable(const std::filesystem::path& dir);

// Unpacks archive (a .tar.gz file) into a new folder beside install_dir and returns the unpacked
// tree. Refuses, and leaves nothing behind, for entries that are absolute, contain "..", are
// links pointing outside the tree, or are neither files, folders nor links; and for a tree
// without an executable bin/tavlo-desktop. A tree inside a single top folder is taken from that
// folder.
Result<std::filesystem::path> unpack_beside(const std::filesystem::path& archive,
                                            const std::filesystem::path& install_dir);

// Puts staged in the place of install_dir in one rename and returns where the old tree now is
// (under the staged name). On failure install_dir is untouched.
Result<std::filesystem::path> swap_in(const std::filesystem::path& staged,
                                      const std::filesystem::path& install_dir);

// Removes a folder tree; failures are ignored (a leftover beside the installation is harmless).
void remove_tree(const std::filesystem::path& dir);

}  // namespace tavlo::update

// Temporary folders and whole files for the tests.
#pragma once

#include <filesystem>
#include <string>

namespace shell_test {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it. Readable by other
// users: one update test runs a program as an unprivileged user.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path;
};

// Writes text as the whole file (its folders made as needed), mode 0755 when executable, else
// 0644.
void write_file(const fs::path& file, const std::string& text, bool executable = false);
// The whole file; empty when it cannot be read.
std::string read_file(const fs::path& file);

}  // namespace shell_test

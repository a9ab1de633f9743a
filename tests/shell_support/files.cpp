/*
 * Creates and removes scratch folders and reads and writes whole files for the shell tests,
 * setting modes so other users can read what is made.
 */
#include "shell_support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "spawn.h"

namespace shell_test {

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so the pattern string becomes the new folder's name.
    std::string pattern = (tavlo::temp_dir() / "tavlo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    ::chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
    // Removal errors are swallowed through the error_code, so the destructor never throws.
    std::error_code ec;
    fs::remove_all(path, ec);
}

void write_file(const fs::path& file, const std::string& text, bool executable) {
    // Parent folders are made first, because the ofstream would otherwise fail to open without any
    // error.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), executable ? 0755 : 0644);
}

// An unreadable file leaves the stream failed, rdbuf inserts nothing, and the result is empty.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace shell_test

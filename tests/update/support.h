// Helpers for the update tests: a real HTTPS update server on 127.0.0.1 with
// a certificate made by openssl, minisign keys and signatures made by minisign, and .tar.gz
// archives written entry by entry (so that hostile entries can be made too).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell_support/files.h"
#include "spawn.h"

namespace update_test {

namespace fs = std::filesystem;
using shell_test::read_file;
using shell_test::TempDir;
using shell_test::write_file;

// Runs a shell command line; fails the test (and returns false) when it does not exit 0.
bool sh(const std::string& command);
// Base64 of a file's bytes.
std::string base64_of_file(const fs::path& file);

// node server.mjs over root, with a fresh self-signed certificate for 127.0.0.1.
struct HttpsServer {
    explicit HttpsServer(const fs::path& root);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
    fs::path root;
    fs::path cert;  // the only certificate the tests trust
    int port = 0;
    pid_t pid = -1;
    tavlo::UniqueFd stdin_fd;  // closing it ends the server
};

// A minisign key pair made by minisign.
struct Keys {
    explicit Keys(const fs::path& dir);
    fs::path pub;
    fs::path sec;
    std::string public_key;  // Base64 of the whole public-key file, as the build setting holds it
};
// Base64 of the whole .minisig file minisign writes for file; legacy signs in the "Ed" form.
std::string sign(const Keys& keys, const fs::path& file, const std::string& trusted_comment,
                 bool legacy = false);

// One entry of a test archive.
struct Entry {
    std::string name;
    char type = 'f';   // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link
    std::string data;  // file content, or the link's target
    int mode = 0644;
};
void write_tar_gz(const fs::path& file, const std::vector<Entry>& entries);
// An installation tree's entries: bin/tavlo-desktop (a script writing "<tag> <its path>" to the
// file named by UPDATE_TEST_MARKER) and share/tavlo/version holding version.
std::vector<Entry> tree_entries(const std::string& version, const std::string& tag);
// The same tree on disk under dir.
void make_tree(const fs::path& dir, const std::string& version, const std::string& tag);
// Every path under dir with its type and content, to compare trees before and after.
std::string describe_tree(const fs::path& dir);

}  // namespace update_test

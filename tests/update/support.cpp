/*
 * Test helpers that run openssl and minisign through the shell, start a node HTTPS server as a
 * child, and build or inspect installation trees and .tar.gz archives. sh turns a nonzero exit
 * into a test failure without aborting, so the certificate, key and signature helpers report a
 * failure and carry on. HttpsServer holds the child through its standard input: the constructor
 * blocks until the server prints its port line, and the destructor closes that input and then
 * waits for the child. tree_entries is the one recipe that write_tar_gz turns into an archive and
 * make_tree into folders, and describe_tree renders such a tree for comparison.
 */
#include "support.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "spawn.h"

namespace update_test {

bool sh(const std::string& command) {
    // std::system gives -1 when no shell could be started; otherwise the status decodes like
    // waitpid's, so a command killed by a signal also counts as a failure.
    int status = std::system(command.c_str());
    bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "command failed: " << command;
    return ok;
}

std::string base64_of_file(const fs::path& file) {
    std::string bytes = read_file(file);
    // libsodium's length counts the terminating NUL that sodium_bin2base64 writes: 3 bytes give 4
    // characters plus 1, hence the resize below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

HttpsServer::HttpsServer(const fs::path& served) : root(served) {
    // The certificate and key are written in the parent of the served folder, outside it.
    fs::path dir = root.parent_path();
    cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    if (!sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + cert.string() + "' 2>/dev/null")) {
        return;
    }
    ::chmod(cert.c_str(), 0644);
    auto in = tavlo::make_pipe();
    auto out = tavlo::make_pipe();
    // in carries the server's standard input and out its standard output; the child gets in's read
    // end and out's write end.
    if (!in.ok() || !out.ok()) return;
    tavlo::SpawnSpec spec;
    spec.program = "node";
    spec.args = {TAVLO_UPDATE_TEST_SERVER, root.string(), cert.string(), key.string()};
    spec.in = in.value().read.get();
    spec.out = out.value().write.get();
    spec.err = STDERR_FILENO;
    auto started = tavlo::spawn(spec);
    if (!started.ok()) {
        ADD_FAILURE() << "node did not start: " << started.error().text;
        return;
    }
    pid = started.value();
    // The parent keeps only the write end of the server's input, open for the server's whole
    // lifetime.
    stdin_fd = std::move(in.value().write);
    // Dropping the parent's copy of the output's write end lets the read below see end of file if
    // the server exits without printing, instead of blocking.
    out.value().write.reset();
    // The ready line is the event the tests wait for.
    std::string line;
    char c = 0;
    while (tavlo::read_some(out.value().read.get(), &c, 1, nullptr) == 1 && c != '\n') line += c;
    // The ready line must look like "port 43512"; anything else leaves port at 0, and the
    // expectation below fails showing the line.
    if (line.rfind("port ", 0) == 0) port = std::stoi(line.substr(5));
    EXPECT_NE(port, 0) << "the update server did not start: " << line;
}

HttpsServer::~HttpsServer() {
    // Closing the input first is what ends the server, so the wait that follows can return.
    stdin_fd.reset();
    if (pid > 0) tavlo::wait_child(pid);
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
}

// -W makes minisign write the secret key without a password, so later signing needs no input.
Keys::Keys(const fs::path& dir) {
    fs::create_directories(dir);
    pub = dir / "key.pub";
    sec = dir / "key.sec";
    sh("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null");
    public_key = base64_of_file(pub);
}

std::string sign(const Keys& keys, const fs::path& file, const std::string& trusted_comment,
                 bool legacy) {
    fs::path sig = file.string() + ".minisig";
    // -l asks for the legacy signature form and -t sets the trusted comment; all paths and the
    // comment are wrapped in single quotes, so none may contain one.
    sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + keys.sec.string() + "' -m '" +
       file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "' >/dev/null");
    return base64_of_file(sig);
}

// Entries are written exactly as given, in order, including names with ../ and links pointing
// anywhere, so tests can build archives an unpacker must refuse.
void write_tar_gz(const fs::path& file, const std::vector<Entry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, file.c_str());
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A link's data is its target: the path a symbolic link points to, or the earlier entry a
        // hard link shares.
        switch (e.type) {
            case 'd':
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case 'l':
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            default:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, la_int64_t(e.data.size()));
        }
        archive_write_header(a, entry);
        if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// The program script writes its tag and $0 to the marker file, so a test can tell which tree's
// program ran and from which path.
std::vector<Entry> tree_entries(const std::string& version, const std::string& tag) {
    return {
        {"bin/", 'd', "", 0755},
        {"bin/tavlo-desktop", 'f', "#!/bin/sh\necho \"" + tag + " $0\" > \"$UPDATE_TEST_MARKER\"\n",
         0755},
        {"share/", 'd', "", 0755},
        {"share/tavlo/", 'd', "", 0755},
        {"share/tavlo/version", 'f', version + "\n", 0644},
    };
}

void make_tree(const fs::path& dir, const std::string& version, const std::string& tag) {
    for (const auto& e : tree_entries(version, tag)) {
        if (e.type == 'd') {
            fs::create_directories(dir / e.name);
        } else {
            // The owner-execute bit of the entry's mode decides whether the file is written
            // executable: 0755 yes, 0644 no.
            write_file(dir / e.name, e.data, (e.mode & 0100) != 0);
        }
    }
}

std::string describe_tree(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    // The error_code form ends the walk on an error instead of throwing; a missing dir leaves the
    // description empty.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        std::string rel = fs::relative(p, dir).string();
        // Symbolic links are tested first and recorded by their target text; the walk does not
        // descend through them.
        if (it->is_symlink()) {
            seen[rel] = "link " + fs::read_symlink(p).string();
        } else if (it->is_directory()) {
            seen[rel] = "folder";
        } else {
            seen[rel] = "file " + read_file(p);
        }
    }
    std::string out;
    // The map sorts by relative path, so equal trees give equal text whatever order the walk took,
    // and a folder's line precedes its children's.
    for (const auto& [k, v] : seen) out += k + ": " + v + "\n";
    return out;
}

}  // namespace update_test

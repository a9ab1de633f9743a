/*
 * Installs an update by unpacking a gzip tar into a hidden folder made by mkdtemp beside the
 * installation, then exchanging that folder with the installation by rename. extract checks each
 * entry's name and link target with safe_parts and link_stays_inside, then rewrites the name to an
 * absolute path under the staging folder before libarchive writes it. unpack_beside requires an
 * executable bin/tavlo-desktop and lifts a single top folder to a sibling name. swap_in exchanges
 * the trees atomically where it can, else with two renames, and returns where the old tree went.
 */
#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tavlo::update {
namespace fs = std::filesystem;
namespace {

// Deleters for unique_ptr, so that every early return in extract frees both libarchive handles.
struct ReadFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string errno_text(int e) {
    return std::strerror(e);
}

// Path components of an archive name, without empty and "." parts. nullopt for an absolute name
// or one with a ".." part.
std::optional<std::vector<std::string>> safe_parts(const std::string& name) {
    if (name.empty() || name[0] == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Because the loop runs while start <= size, a trailing slash yields a final empty part, which
    // is skipped. "./bin//tavlo" gives [bin, tavlo], "./" gives an empty list and "a/../b" gives
    // nullopt.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// A symbolic link at entry (its parts) pointing at target stays inside the tree: a relative
// target whose ".." steps never climb above the tree's root.
bool link_stays_inside(const std::vector<std::string>& entry, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    // depth counts folders below the root. For entry [bin, x] the link sits at depth 1, so
    // "../share/y" dips to 0 and passes, while "../../y" reaches -1 and fails. Steps are checked
    // in order, so a target that climbs out and then back in is refused.
    long depth = long(entry.size()) - 1;  // the link's folder
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        std::string part = target.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string archive_error(struct archive* a) {
    const char* e = archive_error_string(a);
    return e != nullptr ? e : "unknown error";
}

// Extracts every entry of archive into dir (which exists and is empty).
Result<void> extract(const fs::path& archive, const fs::path& dir) {
    const auto failed = [](std::string text) { return Error{"unpack", std::move(text)}; };
    std::unique_ptr<struct archive, ReadFree> in(archive_read_new());
    std::unique_ptr<struct archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return failed("The archive library couldn't start.");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // libarchive's own guards as a second line behind the checks below (entries are given
    // absolute names inside dir, so its absolute-path guard cannot be used).
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return failed("The update archive couldn't be opened: " + archive_error(in.get()) + ".");
    }
    for (;;) {
        struct archive_entry* entry = nullptr;
        // Any result other than ARCHIVE_OK, a warning included, ends the unpack as damage.
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            return failed("The update archive is damaged: " + archive_error(in.get()) + ".");
        }
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name != nullptr ? raw_name : "";
        auto parts = safe_parts(name);
        if (!parts) {
            return failed("The update archive holds an entry outside its folder (" + name + ").");
        }
        // A name made only of "." and slashes names the staging folder itself, so nothing is
        // written for it.
        if (parts->empty()) continue;  // "./" itself
        const char* hard = archive_entry_hardlink(entry);
        const char* soft = archive_entry_symlink(entry);
        mode_t type = archive_entry_filetype(entry);
        // A hard link is tested before the file type, whatever type the entry declares. Its target
        // must itself be a non-empty name that passes safe_parts. It is rewritten to an absolute
        // path under dir, to match the rewritten pathnames.
        if (hard != nullptr) {
            auto target = safe_parts(hard);
            if (!target || target->empty()) {
                return failed("The update archive holds a link pointing outside its folder (" +
                              name + ").");
            }
            archive_entry_set_hardlink(entry, (dir / join(*target)).c_str());
        } else if (type == AE_IFLNK) {
            if (soft == nullptr || !link_stays_inside(*parts, soft)) {
                return failed("The update archive holds a link pointing outside its folder (" +
                              name + ").");
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return failed(
                "The update archive holds an entry that is neither a file, a folder nor a "
                "link (" +
                name + ").");
        }
        // The name is rewritten only after every check has passed, so a refused entry never
        // reaches the writer.
        archive_entry_set_pathname(entry, (dir / join(*parts)).c_str());
        // Set-id bits never come from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return failed("The update couldn't be unpacked (" + name +
                          "): " + archive_error(out.get()) + ".");
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Each block carries its own offset, so gaps in sparse entries stay gaps. A complete entry
        // ends the loop with ARCHIVE_EOF.
        while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                return failed("The update couldn't be unpacked (" + name +
                              "): " + archive_error(out.get()) + ".");
            }
        }
        if (r != ARCHIVE_EOF) {
            return failed("The update archive is damaged: " + archive_error(in.get()) + ".");
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return failed("The update couldn't be unpacked (" + name +
                          "): " + archive_error(out.get()) + ".");
        }
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return failed("The update couldn't be unpacked: " + archive_error(out.get()) + ".");
    }
    return {};
}

// The tree's root: dir itself, or its only entry when that is a folder and dir has no bin/.
fs::path tree_root(const fs::path& dir) {
    // Errors go into ec and are otherwise ignored. A folder that can't be read yields no entries,
    // so dir is returned and the launcher check in unpack_beside reports the failure.
    std::error_code ec;
    if (fs::is_directory(dir / "bin", ec)) return dir;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
    // symlink_status keeps a symbolic link to a folder from being taken as the top folder.
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) {
        return entries[0];
    }
    return dir;
}

}  // namespace

fs::path beside(const fs::path& dir, const std::string& suffix) {
    // For /opt/tavlo and ".update-XXXXXX" this gives /opt/.tavlo.update-XXXXXX, in the same parent
    // as dir.
    std::string name = ".";
    name += dir.filename().string();
    name += suffix;
    return dir.parent_path() / name;
}

fs::path running_installation() {
    std::error_code ec;
    // /proc/self/exe names the running executable, such as /opt/tavlo/bin/tavlo-desktop, which
    // gives /opt/tavlo. An empty path means the link couldn't be read.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().parent_path();
}

Result<void> replaceable(const fs::path& dir) {
    const Error refused{
        "install",
        "This copy of Tavlo is installed where it can't update itself; update it through your "
        "system's package manager."};
    // The checks below use both the folder and its parent, so a path that lacks either is refused.
    if (dir.empty() || !dir.has_parent_path()) return refused;
    // faccessat with AT_EACCESS checks the effective ids, as the renames will be made with.
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0 ||
        faccessat(AT_FDCWD, dir.parent_path().c_str(), W_OK, AT_EACCESS) != 0) {
        return refused;
    }
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) {
        return Error{"install",
                     "This copy of Tavlo runs from its build folder, which updates don't replace."};
    }
    return {};
}

Result<fs::path> unpack_beside(const fs::path& archive, const fs::path& install_dir) {
    std::string tmpl = beside(install_dir, ".update-XXXXXX").string();
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700. The chmod that
    // follows sets 0755 so that other users can read the tree once it is swapped in; its result is
    // not checked.
    if (mkdtemp(tmpl.data()) == nullptr) {
        return Error{"unpack", "The update couldn't be unpacked beside " + install_dir.string() +
                                   ": " + errno_text(errno) + "."};
    }
    fs::path staging(tmpl);
    ::chmod(staging.c_str(), 0755);
    if (auto extracted = extract(archive, staging); !extracted.ok()) {
        remove_tree(staging);
        return extracted.error();
    }
    fs::path root = tree_root(staging);
    struct stat st {};
    fs::path launcher = root / "bin" / "tavlo-desktop";
    // stat follows symbolic links, so a launcher that links to a regular file passes. 0100 is the
    // owner's execute bit.
    if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
        remove_tree(staging);
        return Error{"unpack", "The update archive holds no bin/tavlo-desktop program."};
    }
    if (root == staging) return staging;
    // Bring the tree up to the staging name so that the swap moves the whole of it.
    fs::path lifted = staging.string() + ".tree";
    if (::rename(root.c_str(), lifted.c_str()) != 0) {
        // errno is read before remove_tree, which could change it.
        std::string error = errno_text(errno);
        remove_tree(staging);
        return Error{"unpack", "The update couldn't be unpacked: " + error + "."};
    }
    remove_tree(staging);
    return lifted;
}

Result<fs::path> swap_in(const fs::path& staged, const fs::path& install_dir) {
    const auto failed = [](const std::string& error) {
        return Error{"swap", "The update couldn't be put in place: " + error + "."};
    };
    // One atomic exchange: at every moment install_dir names a complete tree.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) ==
        0) {
        return staged;
    }
    // EINVAL and ENOSYS are taken to mean that the file system or kernel lacks the exchange. Any
    // other error fails without touching either tree.
    if (errno != EINVAL && errno != ENOSYS) return failed(errno_text(errno));
    // File systems without the exchange: two renames, the first undone if the second fails.
    fs::path aside = staged.string() + ".old";
    if (::rename(install_dir.c_str(), aside.c_str()) != 0) return failed(errno_text(errno));
    // If the second rename fails, the old tree is moved back. If that also fails, install_dir is
    // missing and the message says where the old tree is.
    if (::rename(staged.c_str(), install_dir.c_str()) != 0) {
        std::string error = errno_text(errno);
        if (::rename(aside.c_str(), install_dir.c_str()) != 0) {
            return failed(error + "; the current version is in " + aside.string());
        }
        return failed(error);
    }
    // Here the old tree is returned under its .old name, not under staged as after an exchange.
    return aside;
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace tavlo::update

/*
 * Holds one pending relaunch in mutex-guarded globals: request_relaunch records it,
 * relaunch_requested polls it, and relaunch_if_requested carries it out once the shell has
 * finished its orderly exit. The paths are copied under the lock and used outside it, so the tree
 * removal and exec never hold the mutex.
 */
#include "update/relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "log.h"
#include "text.h"
#include "update/archive.h"

namespace tavlo::update {
namespace {

std::mutex LOCK;
std::filesystem::path PROGRAM;   // guarded by LOCK
std::filesystem::path OLD_TREE;  // guarded by LOCK

}  // namespace

void request_relaunch(const std::filesystem::path& program, const std::filesystem::path& old_tree) {
    std::lock_guard guard(LOCK);
    PROGRAM = program;
    OLD_TREE = old_tree;
}

bool relaunch_requested() {
    std::lock_guard guard(LOCK);
    return !PROGRAM.empty();
}

void relaunch_if_requested() {
    std::filesystem::path program;
    std::filesystem::path old_tree;
    {
        std::lock_guard guard(LOCK);
        program = PROGRAM;
        old_tree = OLD_TREE;
    }
    // An empty program path means no relaunch was requested.
    if (program.empty()) return;
    // The running image stays mapped after its files are removed.
    if (!old_tree.empty()) remove_tree(old_tree);
    std::string name = program.string();
    // The argument list is only the program name plus the terminating null that execv needs; stdio
    // buffers are flushed first because exec discards them.
    char* argv[] = {name.data(), nullptr};
    (void)std::fflush(nullptr);
    ::execv(name.c_str(), argv);
    // execv returns only on failure, leaving its reason in errno.
    log_line("couldn't start the updated Tavlo (" + name + "): " + describe_errno(errno));
}

}  // namespace tavlo::update

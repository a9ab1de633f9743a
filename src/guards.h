// The crash guards that make sure the studio server never outlives the shell: the record of the
// live server's process group read by the signal handlers, and the one way to end the program on
// an unrecoverable condition. Depends on nothing else of the shell, so every unit may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tavlo {

// The process-group id of the live studio server, 0 when none. Read from signal handlers.
inline std::atomic<std::int32_t> LIVE_GROUP{0};
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

// Installs the terminate handler and the signal handlers. Call once, first thing in main.
void install_crash_guards();
// The handler of SIGTERM, SIGINT and SIGHUP: signals the live group, then ends the process by the
// same signal. Async-signal-safe.
void on_fatal_signal(int sig);

// An unrecoverable condition: signals the live group, writes message to standard error, aborts.
[[noreturn]] void fatal(std::string_view message);

// A new thread running f. Failing to start one is unrecoverable: fatal("failed to spawn thread").
template <class F>
std::thread start_thread(F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

}  // namespace tavlo

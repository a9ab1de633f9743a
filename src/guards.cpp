/*
 * Crash guards: every handler here first sends SIGTERM to the live server's process group, then
 * lets the process end the way it would have without them. install_crash_guards records the
 * previous terminate handler and crash-signal dispositions so that on_terminate and
 * on_crash_signal can hand over to them afterwards.
 */
#include "guards.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

namespace tavlo {

namespace {

std::terminate_handler PREVIOUS_TERMINATE = nullptr;

// The dispositions in place before ours, restored before re-raising a crash signal (the system
// default, or a sanitizer's reporter in a sanitizer build).
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
struct sigaction PREVIOUS_CRASH[4];

void signal_live_group() {
    const std::int32_t g = LIVE_GROUP.load();
    // kill with a negative id signals the whole group; without the g > 0 test a value of 0 would
    // become kill(0), which signals this process's own group.
    if (g > 0) ::kill(-g, SIGTERM);
}

void on_terminate() {
    signal_live_group();
    if (PREVIOUS_TERMINATE != nullptr) PREVIOUS_TERMINATE();
    std::abort();
}

void on_crash_signal(int sig) {
    // kill and sigaction may change errno, which the interrupted code may still read.
    const int saved = errno;
    signal_live_group();
    for (int i = 0; i < 4; ++i) {
        // The crashing signal stays blocked while its handler runs, so the raised copy is
        // delivered on return, to the restored previous disposition.
        if (CRASH_SIGNALS[i] == sig) ::sigaction(sig, &PREVIOUS_CRASH[i], nullptr);
    }
    (void)::raise(sig);
    errno = saved;
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        // Retries a write interrupted by a signal; any other error or a zero-byte write ends the
        // output silently.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void install_crash_guards() {
    PREVIOUS_TERMINATE = std::set_terminate(on_terminate);

    // Lets the crash handler run even when the main thread's stack overflowed.
    stack_t current{};
    // An alternate stack is set only when none exists, so one already installed, by a sanitizer
    // for instance, is kept.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        static char alt_stack[64 * 1024];
        stack_t ss{};
        ss.ss_sp = alt_stack;
        ss.ss_size = sizeof alt_stack;
        ::sigaltstack(&ss, nullptr);
    }
    for (int i = 0; i < 4; ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_crash_signal;
        sa.sa_flags = SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(CRASH_SIGNALS[i], &sa, &PREVIOUS_CRASH[i]);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

void on_fatal_signal(int sig) {
    signal_live_group();
    // Reset to the default before raising, so the process ends by this same signal and its parent
    // sees that in the exit status.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    (void)::raise(sig);
}

[[noreturn]] void fatal(std::string_view message) {
    signal_live_group();
    write_stderr(message);
    write_stderr("\n");
    std::abort();
}

}  // namespace tavlo

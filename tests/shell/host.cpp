// The test binary's host mode: a stand-in for tavlo-desktop that the tests can kill or crash
// while it supervises a process group. It prints "group <id>" once the group runs.
//   server            starts the bundled server (TAVLO_NODE, TAVLO_SERVER_DIR, TAVLO_WORKSPACE)
//   guard-wait        records a plain `sleep` group in LIVE_GROUP and waits for a signal
//   guard-terminate   ... then calls std::terminate
//   guard-worker      ... then calls std::terminate on a worker thread
//   guard-segv        ... then raises SIGSEGV
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "boot.h"
#include "guards.h"
#include "shell.h"
#include "spawn.h"

namespace {

void announce(pid_t group) {
    tavlo::write_all(STDOUT_FILENO, "group " + std::to_string(group) + "\n");
}

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

}  // namespace

int host_main(const std::string& mode) {
    tavlo::install_crash_guards();
    if (mode == "server") {
        tavlo::StartOptions options;
        options.login_path = [] { return std::vector<std::filesystem::path>{}; };
        auto started = tavlo::start_sidecar(nullptr, tavlo::new_token(), std::nullopt,
                                            std::getenv("TAVLO_WORKSPACE"), options);
        if (!started.ok()) {
            tavlo::write_all(STDOUT_FILENO, "failed " + started.error().text + "\n");
            return 1;
        }
        announce(started.value()->pid);
        wait_forever();
    }

    tavlo::SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"60"};
    spec.new_group = true;
    const auto pid = tavlo::spawn(spec);
    if (!pid.ok()) return 1;
    tavlo::LIVE_GROUP.store(pid.value());
    announce(pid.value());
    if (mode == "guard-terminate") std::terminate();
    if (mode == "guard-worker") std::thread([] { std::terminate(); }).join();
    if (mode == "guard-segv") ::raise(SIGSEGV);
    wait_forever();
}

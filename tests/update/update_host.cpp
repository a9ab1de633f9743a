// The running application, reduced to its update path: settings from the test's environment,
// events written to standard output as "<event> <payload>" lines, the installation folder derived
// from the executable, and the restart through the orderly exit and the relaunch.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "log.h"
#include "update/relaunch.h"
#include "update/update.h"

int main() {
    using namespace tavlo::update;
    static Updater u;
    u.settings = built_settings();
    u.settings.endpoint = std::getenv("UPDATE_TEST_ENDPOINT");
    u.settings.public_key = std::getenv("UPDATE_TEST_KEY");
    u.settings.transport.ca_file = std::getenv("UPDATE_TEST_CA");
    u.settings.version = "0.1.0";
    static std::mutex out;
    u.emit = [](const std::string& event, const nlohmann::ordered_json& payload) {
        std::lock_guard guard(out);
        std::cout << event << ' ' << payload.dump() << std::endl;
    };
    u.run_blocking = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    u.log = tavlo::log_line;
    bool restarted = false;
    u.restart = [&restarted] { restarted = true; };
    if (auto installed = install(u); !installed.ok()) {
        std::cout << "rejected: " << installed.error().text << std::endl;
        return 3;
    }
    if (!restarted) return 5;
    std::cout << "leaving" << std::endl;
    relaunch_if_requested();
    return 4;
}

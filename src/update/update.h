// Update checks and installation: the background checks, update_check, update_install, and the
// "tavlo://update" and "tavlo://update-progress" events. The shell supplies the hooks of Updater
// (emitting to the pages, a blocking worker, the orderly exit); everything else is here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/fetch.h"
#include "update/release.h"

namespace tavlo::update {

inline constexpr const char* UPDATE_EVENT = "tavlo://update";
inline constexpr const char* PROGRESS_EVENT = "tavlo://update-progress";

// Build settings, and in test builds the test's own endpoint, trust and key.
struct Settings {
    std::string endpoint;    // with "{{target}}" and "{{arch}}"
    std::string public_key;  // Base64 text of the whole minisign public-key file
    std::string version;     // the running application's version
    Transport transport;
    std::filesystem::path installation;  // the folder an update replaces
};
// The settings this program was built with; the installation is the running program's.
Settings built_settings();

// The result of a check, as the pages get it (keys in this order, all present).
struct UpdateInfo {
    std::string status;  // "current", "available" or "failed"
    std::optional<std::string> version;
    std::string current;
    std::optional<std::string> notes;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const UpdateInfo& info);

// One step of a download.
struct Progress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool done = false;
};
nlohmann::ordered_json to_json(const Progress& progress);

// The last update a check found; replaced by later finds, never cleared.
struct Pending {
    std::mutex lock;
    std::optional<Release> update;
};

// The first background check waits `first`, later ones `every`.
struct Intervals {
    std::chrono::milliseconds first{std::chrono::seconds(60)};
    std::chrono::milliseconds every{std::chrono::seconds(21600)};
};

// The end of the background checks, asked for by the orderly exit. Shared with the waits handed
// to workers, so a wait that runs late still finds it.
struct Stop {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> requested{false};  // written under lock, so a waiter cannot miss it
};

// The update machinery of one application.
struct Updater {
    Settings settings;
    Pending pending;
    std::shared_ptr<Stop> stop = std::make_shared<Stop>();
    // Sends an event to every page (errors ignored). The payload's keys keep their order.
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
    // Runs a task on a blocking worker thread.
    std::function<void(std::function<void()>)> run_blocking;
    // Leaves through the orderly exit; the relaunch (update/relaunch.h) is already requested.
    std::function<void()> restart;
    // One diagnostic line on standard error (the text after "[desktop] ").
    std::function<void(const std::string&)> log;
    // Set while an installation runs, and for good once one has succeeded: a second would swap
    // the first one's tree out again.
    std::atomic<bool> installing{false};
};

// Asks the endpoint. Never fails: a failure becomes a "failed" UpdateInfo and a log line.
// Emits "tavlo://update" when announce is set or an update is available.
UpdateInfo check(Updater& updater, bool announce);

// Waits duration on a blocking worker and returns when it has passed, or at once when the
// background checks are stopped (a worker that cannot be had is ignored: the wait then ends at
// once).
void sleep_on_worker(Updater& updater, std::chrono::milliseconds duration);

// The background checks: wait first, then a silent check every `every`, until
// stop_background_checks. Run it on a thread of its own and join that thread after the stop.
void start_background_checks(Updater& updater, Intervals intervals = {});

// Ends the background checks: their wait ends at once and a request under way gives up, so the
// orderly exit joins their thread without waiting out a sleep or a slow server. Any thread.
void stop_background_checks(Updater& updater);

// update_install: the pending update (or a fresh check's), downloaded with progress events,
// verified, unpacked beside the installation and swapped in; then the restart. On failure the
// error's text is the rejection; on success it returns after calling restart (the command never
// answers).
Result<void> install(Updater& updater);

// The download and verification alone, for the install above: the archive is written to
// archive_file and checked against the key and the release. Succeeds when it may be unpacked.
Result<void> fetch_verified(Updater& updater, const Release& release,
                            const std::filesystem::path& archive_file);

}  // namespace tavlo::update

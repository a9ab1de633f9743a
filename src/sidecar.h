// One running studio server: spawned in its own process group with the token on its standard
// input, its output collected, its ready line awaited, its exit noticed, its whole group stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paths.h"
#include "result.h"
#include "spawn.h"

namespace tavlo {

inline constexpr std::uint16_t FALLBACK_PORT = 4747;
inline constexpr std::chrono::seconds READY_WITHIN{30};
inline constexpr std::size_t TAIL_LINES = 20;
inline constexpr std::size_t SHOWN_LINES = 6;
inline constexpr std::chrono::seconds STOP_GRACE{3};
inline constexpr std::chrono::milliseconds STOP_STEP{50};
inline constexpr std::chrono::milliseconds WATCH_EVERY{500};
// A server line longer than this is passed on in pieces, so a flood without line feeds cannot
// grow the shell's memory without bound.
inline constexpr std::size_t MAX_LINE = 64 * 1024;

struct ServerLaunch {
    Node node;
    fs::path server_dir;
    std::vector<fs::path> path_dirs;
    fs::path workspace;
    std::string token;
    std::optional<fs::path> tools;
    std::optional<fs::path> runtime;
    // Receives the server's output lines until the ready line (included); runs on the reader
    // thread.
    std::function<void(const std::string&)> on_log;
    std::chrono::seconds ready_within = READY_WITHIN;
};

// The server's last output lines, oldest first.
struct Tail {
    std::mutex lock;
    std::deque<std::string> lines;
};
void remember(Tail& tail, std::string line);

// Created only by start; destroying it stops the server.
struct Sidecar {
    static Result<std::unique_ptr<Sidecar>> start(ServerLaunch launch);
    ~Sidecar();
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    // The exit description when the server has ended, else nothing.
    std::optional<std::string> exited();
    // Two line feeds and the last lines, or empty text when nothing was printed.
    std::string tail_text();
    // SIGTERM to the group, SIGKILL after the grace period; returns when the group is gone or
    // killed. A second call does nothing.
    void stop();
    // Starts the exit watcher: when the server ends on its own (not by stop), it writes the
    // "[desktop] The Tavlo server stopped ..." line and hands the same message to on_exit, once,
    // on the watcher's thread.
    void watch(std::function<void(const std::string& message)> on_exit);

    std::string url;
    std::uint16_t port = 0;
    std::uint16_t preview_port = 0;
    pid_t pid = 0;

  private:
    Sidecar() = default;
    void read_output(UniqueFd fd, std::function<void(const std::string&)> on_log);
    void read_errors(UniqueFd fd);
    void handle_line(std::string_view raw, const std::function<void(const std::string&)>& on_log);
    bool wait_output_end(std::chrono::milliseconds time);
    // Reaps the leader when it has ended (the status is kept); true while it still runs.
    bool leader_running();
    void run_watcher(const std::function<void(const std::string&)>& on_exit);

    std::string token_;  // only to keep it out of what the shell writes

    std::mutex child_lock_;
    std::optional<int> child_status_;  // the wait status, once reaped

    std::atomic<bool> stopping_{false};
    Tail tail_;

    // The one-way ready channel: the output reader sends (address, preview port) once.
    std::mutex ready_lock_;
    std::condition_variable ready_wake_;
    std::optional<std::pair<std::string, std::uint16_t>> ready_;
    bool receiving_ = true;
    bool handed_ = false;
    bool output_ended_ = false;

    std::mutex watch_lock_;
    std::condition_variable watch_wake_;

    Cancel cancel_;
    std::thread out_reader_;
    std::thread err_reader_;
    std::thread watcher_;
};

// One GET to 127.0.0.1:port; the status code, or the error's description.
Result<std::uint16_t> http_status(std::uint16_t port, const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& headers);

// Stops whatever group LIVE_GROUP names: SIGTERM, then SIGKILL after STOP_GRACE. For the way out
// of the process, when no Sidecar may be left to do it.
void stop_live_group();

// "The Tavlo server stopped (" + description + ")." with the message's last output lines.
std::string stopped_message(const std::string& description, const std::deque<std::string>& tail);

}  // namespace tavlo

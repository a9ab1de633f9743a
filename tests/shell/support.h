// Helpers for the shell tests: scripts, running binaries, process groups and HTTP; with the
// temporary folders, files and the recording window the shell half's test areas share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell_support/files.h"
#include "shell_support/recording_window.h"
#include "spawn.h"

namespace shell_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The source folder of the bundled server.
fs::path server_source();
// The tavlo-desktop binary under test (TAVLO_DESKTOP_EXE).
fs::path desktop_exe();

// A Node.js 20+ of this machine, for the tests that run the real server: the first on the test's
// PATH, else in /usr/bin. Tests that check which node was found put a link to it in a folder of
// their own, so the expected path does not depend on the machine.
fs::path real_node();

// A fake "node": answers --version with version and otherwise runs body as a /bin/sh script.
void write_fake_node(const fs::path& file, const std::string& version, const std::string& body);

struct Run {
    int status = -1;  // wait status
    std::string out;
    std::string err;
};
// Runs argv with this process's environment changed by env (a value of none removes the
// variable); kills it after timeout.
Run run(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env,
        std::chrono::milliseconds timeout = 30s);

// A child started with pipes, for tests that signal it while it runs.
struct Started {
    pid_t pid = -1;
    tavlo::UniqueFd out;  // read end of its standard output
    Started() = default;
    Started(Started&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::move(o.out)) {}
    Started& operator=(Started&&) = delete;
    ~Started();
};
Started start(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env, bool new_group = true);
// Reads one line from fd (without the line feed) within the time; none at end or timeout.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);

// Polls pred every 20 ms until it holds or the time is up; the last result.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Waits until no running process is left in group g, reaping our own zombie children of it.
bool wait_group_gone(pid_t g, std::chrono::milliseconds timeout);

// Reaps every zombie child; returns the pids of children that still run.
std::vector<pid_t> reap_children();

// A small TCP server on 127.0.0.1 that answers each connection with reply and records requests.
struct FakeHttp {
    explicit FakeHttp(std::string reply);
    ~FakeHttp();
    std::uint16_t port = 0;
    std::string request();  // the first request received

  private:
    tavlo::UniqueFd listener_;
    std::string reply_;
    std::mutex lock_;
    std::condition_variable got_;
    std::string request_;
    std::thread thread_;
};

// One raw HTTP/1.1 GET; the whole response (status line, headers, body), empty on failure or
// when the server sends nothing for 30 s.
std::string http_get(std::uint16_t port, const std::string& target,
                     const std::vector<std::string>& headers, const std::string& host = "");

// Sets an environment variable for the rest of this test process (each test runs alone).
void set_env(const char* name, const std::string& value);

}  // namespace shell_test

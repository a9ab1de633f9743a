// Child processes: the spawner thread that forks them, file-descriptor owners, waiting and
// signalling. Every child the shell starts goes through spawn().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace tavlo {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A close-on-exec pipe, or the errno text.
Result<Pipe> make_pipe();

// A one-shot wake-up for threads blocked in read_some(): once fired it stays readable.
class Cancel {
  public:
    Cancel();
    void fire();
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

// Reads up to size bytes from fd, retrying interrupted reads. Returns the byte count, 0 at end of
// stream, -1 on an error, and -2 once cancel has fired.
long read_some(int fd, char* buf, std::size_t size, const Cancel* cancel);

// Writes all of data, retrying interrupted and short writes; a closed reader gives EPIPE (never
// SIGPIPE). Returns 0 or the errno.
int write_all(int fd, std::string_view data);

struct SpawnSpec {
    std::string program;                          // a path; one without "/" is looked up in PATH
    std::vector<std::string> args;                // argv[1...]; argv[0] is program
    std::optional<std::vector<std::string>> env;  // "NAME=value"; none: this process's environment
    std::optional<std::filesystem::path> cwd;
    // The child's standard streams; -1 is the null device. The caller keeps ownership.
    int in = -1;
    int out = -1;
    int err = -1;
    bool new_group = true;        // lead a new process group whose id is the child's pid
    int parent_death_signal = 0;  // sent to the child when the shell goes away; 0 for none
};

// Starts a child on the spawner thread, a thread that lives as long as the process, so that a
// parent-death signal fires only when the shell itself ends. Only the three standard streams are
// inherited. Returns the pid, or the system's description of why the program could not start.
Result<pid_t> spawn(const SpawnSpec& spec);

// This process's environment as "NAME=value" texts.
std::vector<std::string> environment();
// env with every entry of name removed, then name=value appended (value none: only removed).
void set_env(std::vector<std::string>& env, std::string_view name,
             std::optional<std::string_view> value);

// The child's state from a non-waiting query.
struct ChildState {
    bool ended = false;   // has ended and was reaped; status holds the wait status
    bool failed = false;  // the question itself failed
    int status = 0;
};
ChildState try_wait(pid_t pid);
// Waits for the child to end (blocking) and returns its wait status, or -1 when that failed.
int wait_child(pid_t pid);

// Waits until the child has ended or the time has passed, without reaping it. Uses a pidfd when
// the kernel has one, else returns after the time. True when it has ended.
bool wait_exit_for(pid_t pid, std::chrono::milliseconds time);

// Whether any running process is left in process group g (a signal 0 probe; zombies do not count).
bool group_alive(pid_t g);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string exit_description(int wait_status);

// The system's temporary folder: TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace tavlo

/*
 * Times the benchmarks' child programs and builds their test clips. timed_run starts a program
 * with posix_spawnp and waits for it with wait4, so one call returns the wall time, the exit
 * status and the child's peak resident set together. The two clip makers put their own input and
 * filter options before the shared ENCODE options and pass the list, with a file name built from
 * the seconds, to tv::test::make_clip.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "support/media.h"

extern char** environ;

namespace tv::bench {

namespace {

// x264 options every bench clip shares: a keyframe only every 250 frames (no scene-cut ones), so
// a seek decodes up to 249 frames, as in a camera's long-GOP files.
const std::vector<std::string> ENCODE = {
    "-an",         "-c:v", "libx264",       "-preset", "veryfast", "-g",     "250",
    "-keyint_min", "250",  "-sc_threshold", "0",       "-pix_fmt", "yuv420p"};

const std::string VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Takes head by value and appends tail to that copy, so each clip's input and filter options come
// first and the shared encode options come last.
std::vector<std::string> joined(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TimedRun timed_run(const std::vector<std::string>& argv, bool keep_err) {
    TimedRun out;
    if (argv.empty()) return out;
    // posix_spawnp wants non-const char pointers, so argp points into this local copy, which must
    // outlive the spawn call.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!keep_err) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The clock starts before the spawn, so the figure includes process creation.
    const auto t0 = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // If the spawn fails, status stays -1 and seconds stays 0.
    if (spawned != 0) return out;
    int status = 0;
    rusage usage{};
    // A signal can interrupt wait4, so it is retried. The usage it fills belongs to this child
    // alone, and on Linux ru_maxrss is given in kilobytes.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A child killed by SIGKILL (9) reports 137, matching the shell's convention.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.peak_kib = usage.ru_maxrss;
    return out;
}

std::string street_clip(int seconds) {
    return tv::test::make_clip(
        "street-1080p-" + std::to_string(seconds) + "s.mp4",
        joined({"-stream_loop", "-1", "-i", VTEST, "-t", std::to_string(seconds), "-vf",
                "scale=1920:1080,fps=30,noise=alls=3:allf=t"},
               ENCODE));
}

std::string picture_clip(const std::string& picture, int seconds, const std::string& vf) {
    const std::string stem = std::filesystem::path(picture).stem().string();
    return tv::test::make_clip(
        stem + "-1080p-" + std::to_string(seconds) + "s.mp4",
        joined({"-loop", "1", "-i", picture, "-t", std::to_string(seconds), "-r", "30", "-vf", vf},
               ENCODE));
}

}  // namespace tv::bench

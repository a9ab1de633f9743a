// boxfollow's passes on a 1080p H.264 clip (GOP 250, 30 fps), step = one frame, side by side
// with the limit (plain sequential decode of the same frames) and with the tracker alone on
// pre-decoded pictures; then the face search's worst case (21 candidate times, nobody in the
// picture) and the peak memory of a 10 s and a 60 s pass.
//
// usage: taskset -c 0,1 boxfollow_pass_bench     (2 cores, as the goal is stated for)
// The clips are made once with the ffmpeg program into <build>/bench-media.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "boxfollow/picture.h"
#include "boxfollow/tracker.h"
#include "common/video.h"

using namespace tv;
using namespace tv::boxfollow;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string DIR = BENCH_MEDIA_DIR;
const std::string VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const std::string CAT = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";

bool run(const std::vector<std::string>& args, double* seconds = nullptr,
         long* max_rss_kb = nullptr, int* status = nullptr) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return false;
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    rusage ru{};
    if (wait4(pid, &ws, 0, &ru) != pid) return false;
    if (seconds) *seconds = since(t0);
    if (max_rss_kb) *max_rss_kb = ru.ru_maxrss;
    if (status) *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return WIFEXITED(ws);
}

// vtest.avi's street scene scaled to 1080p at 30 fps with light moving grain, so every frame is
// a real decode; a static, textured part of the scene stays in view the whole time.
std::string street(int seconds) {
    const std::string out = DIR + "/street-1080p-" + std::to_string(seconds) + "s.mp4";
    if (std::filesystem::exists(out)) return out;
    std::filesystem::create_directories(DIR);
    const std::string tmp = out + ".tmp.mp4";
    if (!run({"ffmpeg",
              "-nostdin",
              "-y",
              "-v",
              "error",
              "-stream_loop",
              "-1",
              "-i",
              VTEST,
              "-t",
              std::to_string(seconds),
              "-vf",
              "scale=1920:1080,fps=30,noise=alls=3:allf=t",
              "-an",
              "-c:v",
              "libx264",
              "-preset",
              "veryfast",
              "-g",
              "250",
              "-keyint_min",
              "250",
              "-sc_threshold",
              "0",
              "-pix_fmt",
              "yuv420p",
              tmp}) ||
        !std::filesystem::exists(tmp))
        return {};
    std::filesystem::rename(tmp, out);
    return out;
}

std::string cat_clip() {
    const std::string out = DIR + "/cat-1080p-5s.mp4";
    if (std::filesystem::exists(out)) return out;
    std::filesystem::create_directories(DIR);
    const std::string tmp = out + ".tmp.mp4";
    if (!run({"ffmpeg", "-nostdin", "-y",      "-v",       "error",
              "-loop",  "1",        "-i",      CAT,        "-t",
              "5",      "-r",       "30",      "-vf",      "scale=1920:1080",
              "-c:v",   "libx264",  "-preset", "veryfast", "-g",
              "250",    "-pix_fmt", "yuv420p", tmp}))
        return {};
    std::filesystem::rename(tmp, out);
    return out;
}

const std::string SEED = R"("x":0.02,"y":0.05,"w":0.16,"h":0.2})";  // the building, top left

}  // namespace

int main() {
    const std::string bf = BOXFOLLOW_EXE;
    const std::string clip = street(10);
    if (clip.empty()) {
        std::fprintf(stderr, "cannot make the 1080p clip\n");
        return 1;
    }
    const double step = 1.0 / 30;
    const std::string step_text = std::to_string(step);
    const int n = 300;

    // The limit: every frame decoded in order and turned into BGRA (no scaling).
    double decode_s = 0;
    {
        const auto t0 = Clock::now();
        Result<RangeReaderPtr> r = open_range(clip, 0, 10);
        int frames = 0;
        for (; r.ok(); ++frames) {
            const auto next = next_frame(**r);
            if (!next.ok() || !*next) break;
        }
        decode_s = since(t0);
        std::printf("sequential decode     %4d frames  %6.2f s  %6.1f frames/s\n", frames, decode_s,
                    frames / decode_s);
    }
    // The grabber alone on the pass's times, forward and backward.
    for (const bool backward : {false, true}) {
        Result<GrabberPtr> g = open_grabber(clip);
        const auto t0 = Clock::now();
        int got = 0;
        for (int i = 0; i < n && g.ok(); ++i) {
            const double t = backward ? (n - 1 - i + 0.5) * step : (i + 0.5) * step;
            if (const auto v = grab(**g, t); v.ok() && *v) ++got;
        }
        const double s = since(t0);
        std::printf("grabber %-8s      %4d frames  %6.2f s  %6.1f frames/s\n",
                    backward ? "backward" : "forward", got, s, got / s);
    }
    // The tracker alone on pre-decoded pictures (the first 100 frames).
    {
        Result<GrabberPtr> g = open_grabber(clip);
        std::vector<Picture> pics;
        for (int i = 0; i < 100 && g.ok(); ++i) {
            Picture p;
            if (auto f = grab(**g, (i + 0.5) * step); f.ok() && *f && to_picture(**f, p).ok())
                pics.push_back(p);
        }
        TrackerPtr t = new_tracker({0.02, 1 - 0.05 - 0.2, 0.16, 0.2});
        const auto t0 = Clock::now();
        double conf = 1;
        for (const Picture& p : pics)
            if (auto o = track(*t, p)) conf = std::min(conf, static_cast<double>(o->conf));
        const double s = since(t0);
        std::printf(
            "tracker alone         %4zu frames  %6.2f s  %6.1f frames/s  (lowest conf %.2f)\n",
            pics.size(), s, pics.size() / s, conf);
    }
    // The whole tool: a forward pass and a backward pass of 300 samples each.
    double fwd_s = 0, back_s = 0;
    long rss10 = 0;
    run({bf, clip, "0", "10", step_text, R"({"kind":"box","at":0.0166667,)" + SEED}, &fwd_s,
        &rss10);
    run({bf, clip, "0", "9.98", step_text, R"({"kind":"box","at":9.9833333,)" + SEED}, &back_s);
    std::printf("boxfollow forward     %4d samples %6.2f s  %6.1f samples/s  (%.2fx decode time)\n",
                n, fwd_s, n / fwd_s, fwd_s / decode_s);
    std::printf("boxfollow backward    %4d samples %6.2f s  %6.1f samples/s  (%.2fx forward)\n", n,
                back_s, n / back_s, back_s / fwd_s);

    // Face search, worst case: nobody, 21 candidates, both phases.
    if (const std::string cat = cat_clip(); !cat.empty()) {
        double s = 0;
        int status = 0;
        run({bf, cat, "0", "5", "0.1", R"({"kind":"face","at":2.5})"}, &s, nullptr, &status);
        std::printf(
            "face search, nobody   21 candidates %6.2f s  %6.1f ms per candidate (status %d)\n", s,
            s * 1000 / 21, status);
    }

    // Peak memory of a 60 s pass against a 10 s one.
    if (const std::string long_clip = street(60); !long_clip.empty()) {
        long rss60 = 0;
        double s = 0;
        run({bf, long_clip, "0", "60", step_text, R"({"kind":"box","at":0.0166667,)" + SEED}, &s,
            &rss60);
        std::printf(
            "peak memory           10 s pass %6.1f MB   60 s pass %6.1f MB  (60 s pass: %.1f "
            "samples/s)\n",
            rss10 / 1024.0, rss60 / 1024.0, 1800 / s);
    }
    return 0;
}

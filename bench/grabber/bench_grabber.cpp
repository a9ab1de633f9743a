// The exact-time grabber on 10 s of 1080p H.264 (GOP 250, 3 B-frames, 30 fps), one time per
// frame, forward and backward, side by side with:
//   (a) a plain sequential decode + upright/scale of the same frames (the limit), and
//   (b) a seek per time (seek to the keyframe before t, decode up to t), on every 10th time.
// Each measurement runs in a child process of its own, so its peak RSS is its own. Run by hand:
//   bench_grabber [cores...]      (default: all cores, then 2 cores)
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/video.h"
#include "common/video_decode.h"
#include "support/media.h"

namespace {

using namespace tv::video;
using Clock = std::chrono::steady_clock;

// 300 times at 30 fps span the 10 s clip made below (r=30, d=10), one time per frame.
constexpr int FPS = 30;
constexpr int FRAMES = 300;

// Filled by measure: seconds and grabs come from the child over the pipe, peak_kb from its rusage;
// ok stays false when the pipe cannot be made, the message is short or the child does not exit
// with status 0.
struct Result {
    double seconds = 0;
    int grabs = 0;
    long peak_kb = 0;
    bool ok = false;
};

// Runs work in a child pinned to the first `cores` CPUs (0: all); work returns the grabs done.
Result measure(int cores, const std::function<int()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    // Each measurement forks, so that ru_maxrss below reflects only this work and not earlier runs
    // in the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (cores > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
            // Pid 0 pins the calling child to CPUs 0 to cores-1; with cores 0 the inherited
            // affinity is kept.
            sched_setaffinity(0, sizeof set, &set);
        }
        const auto t0 = Clock::now();
        const int grabs = work();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The grab count travels as a double beside the seconds, so a single 16-byte write carries
        // the whole result.
        const double msg[2] = {s, static_cast<double>(grabs)};
        if (write(fds[1], msg, sizeof msg) != sizeof msg) _exit(1);
        // _exit rather than exit, so the child does not run the parent's exit handlers or flush
        // the stdio buffers it copied at fork.
        _exit(0);
    }
    // The parent must close its write end, or the read below would never see end of file when the
    // child dies without writing.
    close(fds[1]);
    Result r;
    double msg[2] = {0, 0};
    r.ok = read(fds[0], msg, sizeof msg) == sizeof msg;
    close(fds[0]);
    int status = 0;
    rusage use{};
    // wait4 also reaps the child and returns its resource use; on Linux ru_maxrss is in kilobytes.
    wait4(pid, &status, 0, &use);
    r.ok = r.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.seconds = msg[0];
    r.grabs = static_cast<int>(msg[1]);
    r.peak_kb = use.ru_maxrss;
    return r;
}

std::vector<double> forward_times() {
    std::vector<double> ts;
    for (int n = 0; n < FRAMES; ++n) ts.push_back(static_cast<double>(n) / FPS);
    return ts;
}

// A nonzero told_step is passed to the grabber before any grab (main uses -1/FPS for the backward
// list); only grabs that succeed and yield a picture are counted.
int run_grabber(const std::string& path, const std::vector<double>& ts, double told_step = 0) {
    tv::Result<tv::GrabberPtr> g = tv::open_grabber(path);
    if (!g.ok()) return 0;
    if (told_step != 0) tv::expect_step(**g, told_step);
    int got = 0;
    for (double t : ts) {
        const auto v = tv::grab(**g, t);
        got += v.ok() && *v ? 1 : 0;
    }
    return got;
}

// (a): every frame decoded in order and turned into the grabber's picture.
int run_sequential(const std::string& path) {
    tv::Result<Stream> s = open_stream(path);
    if (!s.ok()) return 0;
    const Orientation o = orientation_of(s->fmt->streams[s->index]);
    FramePtr f = make_frame();
    Converter conv;
    Picture pic;
    int got = 0;
    for (;;) {
        const tv::Result<Step> st = next_frame(*s, f.get());
        // Stops on an error or on any step that is not a frame, such as the end of the stream.
        if (!st.ok() || *st != Step::frame) break;
        // 960 is the upright picture's target, matching the 960x540 printed in main.
        got += to_upright(conv, f.get(), o, 960, pic).ok() ? 1 : 0;
        // Releases the frame's buffers before next_frame decodes into the same frame.
        av_frame_unref(f.get());
    }
    return got;
}

// (b): for each time, a seek to the keyframe before it and a decode up to it.
int run_seek_per_time(const std::string& path, const std::vector<double>& ts) {
    tv::Result<Stream> s = open_stream(path);
    if (!s.ok()) return 0;
    const Orientation o = orientation_of(s->fmt->streams[s->index]);
    FramePtr f = make_frame();
    Converter conv;
    Picture pic;
    int got = 0;
    auto is_frame = [](const tv::Result<Step>& st) { return st.ok() && *st == Step::frame; };
    for (double t : ts) {
        // t goes through 1/600 s ticks into the stream's time base, offset by its origin; t = 1/30
        // gives 20 ticks of 600.
        const std::int64_t tt = s->origin + ticks_from_600(*s, std::llround(t * 600));
        tv::Result<Step> st = seek_before(*s, tt, 0, f.get(), OnBadPacket::skip);
        // The frame shown at tt: the last one at or before it.
        FramePtr shown = make_frame();
        // Keeps moving the latest frame with pts <= tt into shown, so when the loop ends f holds
        // the first frame past tt and shown the one displayed at tt; for t = 0.5 that is frame 15.
        while (is_frame(st) && frame_pts(f.get()) <= tt) {
            av_frame_unref(shown.get());
            av_frame_move_ref(shown.get(), f.get());
            st = next_frame(*s, f.get(), OnBadPacket::skip);
        }
        // Drops the frame past tt, which the next seek does not need.
        av_frame_unref(f.get());
        // A width of 0 means no frame at or before tt was decoded, so nothing is converted or
        // counted.
        if (shown->width > 0) got += to_upright(conv, shown.get(), o, 960, pic).ok() ? 1 : 0;
    }
    return got;
}

// per_grab_ref is the sequential run's seconds per grab; the "x seq time" column divides by it, so
// 2.00x means each grab takes twice as long as a plain decode and scale.
void row(const char* name, const Result& r, double per_grab_ref, const char* note = "") {
    if (!r.ok) {
        std::printf("  %-28s FAILED\n", name);
        return;
    }
    const double per = r.seconds / r.grabs;
    std::printf("  %-28s %4d grabs %8.3f s %8.1f /s %8.2f ms/grab  %6.2fx seq time  %7.1f MB%s\n",
                name, r.grabs, r.seconds, r.grabs / r.seconds, per * 1000, per / per_grab_ref,
                r.peak_kb / 1024.0, note);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    std::vector<int> cores;
    for (int i = 1; i < argc; ++i) cores.push_back(std::atoi(argv[i]));
    // No arguments: all cores first, then the first 2.
    if (cores.empty()) cores = {0, 2};

    std::fprintf(stderr, "making the 1080p clip (cached after the first run)...\n");
    // Keyframes only every 250 frames (keyint_min equal to the GOP, scene-cut detection off) and 3
    // B-frames, so a seek often has to decode far from the keyframe before t.
    const std::string path =
        tv::test::make_clip("bench-1080p-gop250.mp4", {"-f",
                                                       "lavfi",
                                                       "-i",
                                                       "testsrc2=s=1920x1080:r=30:d=10",
                                                       "-vf",
                                                       "noise=alls=8:allf=t",
                                                       "-c:v",
                                                       "libx264",
                                                       "-preset",
                                                       "veryfast",
                                                       "-crf",
                                                       "23",
                                                       "-pix_fmt",
                                                       "yuv420p",
                                                       "-bf",
                                                       "3",
                                                       "-g",
                                                       "250",
                                                       "-keyint_min",
                                                       "250",
                                                       "-sc_threshold",
                                                       "0"});
    if (path.empty()) return 1;

    const std::vector<double> fwd = forward_times();
    // The same 300 times in reverse, from 299/30 s down to 0.
    const std::vector<double> back(fwd.rbegin(), fwd.rend());
    std::vector<double> sparse_fwd, sparse_back;
    // 30 times, 0 s, 1/3 s, 2/3 s and so on; the seek-per-time runs get only these because each
    // grab decodes from a keyframe.
    for (std::size_t i = 0; i < fwd.size(); i += 10) sparse_fwd.push_back(fwd[i]);
    sparse_back.assign(sparse_fwd.rbegin(), sparse_fwd.rend());

    std::printf("grabber: %s\n1920x1080 -> 960x540 BGRA, %d frames, list step = 1 frame\n",
                path.c_str(), FRAMES);
    for (int c : cores) {
        std::printf("\n%s (%ld online)\n",
                    c > 0 ? (std::to_string(c) + " cores").c_str() : "all cores",
                    sysconf(_SC_NPROCESSORS_ONLN));
        const Result seq = measure(c, [&] { return run_sequential(path); });
        // When the sequential run failed, 1 s per grab stands in as the divisor so the other rows
        // still print.
        const double ref = seq.ok ? seq.seconds / seq.grabs : 1;
        const Result gf = measure(c, [&] { return run_grabber(path, fwd); });
        const Result gb = measure(c, [&] { return run_grabber(path, back); });
        // The backward list again, with the grabber told beforehand that times fall one frame
        // apart each step.
        const Result gt = measure(c, [&] { return run_grabber(path, back, -1.0 / FPS); });
        const Result sf = measure(c, [&] { return run_seek_per_time(path, sparse_fwd); });
        const Result sb = measure(c, [&] { return run_seek_per_time(path, sparse_back); });
        row("(a) sequential decode+scale", seq, ref);
        row("grabber forward", gf, ref);
        row("grabber backward", gb, ref);
        row("grabber backward, told step", gt, ref);
        row("(b) seek per time, forward", sf, ref, "  (every 10th time)");
        row("(b) seek per time, backward", sb, ref, "  (every 10th time)");
        if (seq.ok && gf.ok && gb.ok) {
            const double fwd_tp = gf.grabs / gf.seconds, seq_tp = seq.grabs / seq.seconds;
            // Above 1 means the grabber delivers more frames per second than a plain decode.
            std::printf("  forward throughput / sequential: %.2f (goal >= 0.8)\n", fwd_tp / seq_tp);
            std::printf(
                "  backward time / forward time:    %.2f (goal <= 2); told the step: %.2f\n",
                gb.seconds / gf.seconds, gt.seconds / gf.seconds);
        }
        if (sf.ok && gf.ok)
            std::printf("  grabber forward vs seek per time: %.1fx faster per grab\n",
                        (sf.seconds / sf.grabs) / (gf.seconds / gf.grabs));
    }
    return 0;
}

// mattecut's speed and memory, run by hand: build/bin/bench_mattecut [seconds] [long-seconds]
// [parts] [rounds], where parts is a comma-separated choice of ffmpeg, split, memory, instances,
// isnet, subject and subject-memory (the first four when absent). Run it under taskset: the
// comparison uses the first two cores it is given, the ISNet parts every core given.
//
// 1. Person mode on a 1080p 30 fps clip against the ffmpeg CLI writing the same frames as a PNG
//    stream (which does no segmentation at all); the goal is at least twice its frames per second.
// 2. The time one frame spends in each step (decode, model, guide, smoothing, upsampling, blur,
//    PNG), measured in-process with the same functions the program runs.
// 3. Peak memory of the program over the short clip and the long one: it must not grow.
// 4. Instance mode: seconds per frame at each ISNet input size, and how far each size's mask is
//    from the 1024 one (IoU of the thresholded saliency, mean absolute difference) on the test
//    pictures.
// 5. ISNet at the program's input size (TV_ISNET_SIZE, 1024 unless set) on the same pictures,
//    each step of subject mode's mask timed with the program's own functions: model input, the
//    engine alone, the instances and the colour cut of objects seen in part, the rest of the
//    frame (guide, upsampling, blur, PNG); and apart, the engine on the frame with its shape kept
//    (1024 x 576: 56 % of the square's arithmetic), which the program does not use: on the
//    quality bench it lost the small person alone and the plant's completion. Median and fastest
//    of several rounds after a warm-up.
// 6. Whole subject-mode runs of mattecut on 16 and 64 frames of two 1080p clips (the street scene
//    and the close-up): seconds per frame, model loading included, and peak memory; and from the
//    two, what each frame after the 16th costs.
// 7. subject-memory: peak memory of subject mode over the whole street clip at both lengths (a
//    few minutes per minute of video).
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "common/png.h"
#include "common/video.h"
#include "instances.h"
#include "models/models.h"
#include "person.h"
#include "run.h"
#include "shape.h"
#include "subject.h"
#include "temporal.h"
#include "upsample.h"

namespace {

namespace fs = std::filesystem;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The first two cores this process may run on, as taskset's list ("6,7" under taskset -c 6,7).
std::string two_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string list;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "0,1";
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        if (found++) list += ',';
        list += std::to_string(c);
    }
    return found == 2 ? list : "0,1";
}

// Both on the same two cores (taskset), so the figures do not depend on how many the machine has.
void compare_with_ffmpeg(const std::string& mattecut, const std::string& clip, int frames,
                         const char* what) {
    const std::string cores = two_cores();
    const tv::bench::TimedRun peer =
        tv::bench::timed_run({"taskset", "-c", cores, "ffmpeg", "-nostdin", "-v", "error", "-i",
                              clip, "-f", "image2pipe", "-vcodec", "png", "-"},
                             false);
    const tv::bench::TimedRun ours = tv::bench::timed_run(
        {"taskset", "-c", cores, mattecut, clip, "0", "1e9", R"({"kind":"person"})", "{}"}, false);
    std::printf("\n== person mode, 1080p %s, %d frames, both on cores %s ==\n", what, frames,
                cores.c_str());
    std::printf("%-34s %8s %8s %10s\n", "", "seconds", "fps", "peak MB");
    std::printf("%-34s %8.2f %8.1f %10.0f\n", "ffmpeg -f image2pipe -vcodec png", peer.seconds,
                frames / peer.seconds, peer.peak_kib / 1024.0);
    std::printf("%-34s %8.2f %8.1f %10.0f%s\n", "mattecut person", ours.seconds,
                frames / ours.seconds, ours.peak_kib / 1024.0,
                ours.status == 0 ? "" : "  (FAILED)");
    std::printf("ratio (mattecut fps / ffmpeg fps): %.2fx  (goal >= 2x)\n",
                peer.seconds / ours.seconds);
}

// The steps of one frame in the program's order, timed one by one on one thread.
void time_split(const std::string& clip) {
    tv::Result<tv::mattecut::PersonSource> loaded = tv::mattecut::load_person();
    if (!loaded.ok()) {
        std::printf("person model: %s\n", loaded.error().text.c_str());
        return;
    }
    tv::mattecut::Sources sources;
    sources.person = std::move(*loaded);
    tv::mattecut::Args args;
    args.select.kind = "person";
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);  // as in the program's person workers
    tv::Result<tv::RangeReaderPtr> reader = tv::open_range(clip, 0, 1e9);
    if (!reader.ok()) return;
    tv::mattecut::Encoder enc;
    std::vector<std::uint8_t> png;
    tv::mattecut::MaskHistory history;
    enum { DECODE, INPUT, MASK, SETTLE, FINISH, SHAPE, PNG, STEPS };
    static constexpr const char* NAMES[STEPS] = {
        "decode",   "model input",    "model and guide",        "smoothing",
        "upsample", "blur (feather)", "PNG (frame and mask in)"};
    double spent[STEPS] = {};
    int n = 0;
    for (;;) {
        double t0 = now();
        const auto step = [&](int i) {
            const double t1 = now();
            spent[i] += t1 - t0;
            t0 = t1;
        };
        const auto next = tv::next_frame(**reader);
        if (!next.ok() || !*next) break;
        const tv::FrameView& frame = **next;
        step(DECODE);
        const cv::Mat input = tv::mattecut::model_input(
            frame, tv::mattecut::input_spec(args, sources, frame.width, frame.height));
        step(INPUT);
        tv::mattecut::MaskWork work =
            tv::mattecut::infer_mask(args, sources, frame, input, frame.time);
        step(MASK);
        tv::mattecut::settle_mask(history, work);
        step(SETTLE);
        const tv::mattecut::RawMask raw =
            tv::mattecut::finish_mask(work, frame.width, frame.height);
        step(FINISH);
        if (enc.buf.size() != static_cast<std::size_t>(frame.width) * frame.height)
            enc.buf.assign(static_cast<std::size_t>(frame.width) * frame.height, 0);
        tv::mattecut::shape(raw, frame.width, frame.height, args.opts, enc.buf);
        step(SHAPE);
        if (!tv::encode_png_bgra(frame.data, static_cast<std::size_t>(frame.stride), enc.buf.data(),
                                 frame.width, frame.height, png)
                 .ok())
            break;
        step(PNG);
        ++n;
    }
    cv::setNumThreads(threads);
    if (n == 0) return;
    std::printf("\n== time per frame, person mode, one thread of work (%d frames) ==\n", n);
    double total = 0;
    for (int i = 0; i < STEPS; ++i) {
        std::printf("%s%s %.2f ms", i ? " | " : "", NAMES[i], 1000.0 * spent[i] / n);
        total += spent[i];
    }
    std::printf(" | total %.2f ms\n", 1000.0 * total / n);
    std::printf(
        "(in mattecut: decoding and the model input on the reader thread; the rest on %d "
        "workers, one frame and one core each)\n",
        tv::mattecut::worker_count("person", tv::usable_cores()));
}

void memory(const std::string& mattecut, const std::string& short_clip, int short_s,
            const std::string& long_clip, int long_s) {
    const tv::bench::TimedRun a = tv::bench::timed_run(
        {mattecut, short_clip, "0", "1e9", R"({"kind":"person"})", "{}"}, false);
    const tv::bench::TimedRun b = tv::bench::timed_run(
        {mattecut, long_clip, "0", "1e9", R"({"kind":"person"})", "{}"}, false);
    std::printf("\n== peak memory, person mode ==\n");
    std::printf("%3d s: %.1f MB   %3d s: %.1f MB   (growth %.1f MB)\n", short_s,
                a.peak_kib / 1024.0, long_s, b.peak_kib / 1024.0,
                (b.peak_kib - a.peak_kib) / 1024.0);
}

// The test pictures as 1080p BGRA frames.
std::vector<cv::Mat> test_frames() {
    const std::vector<std::string> pictures = {
        "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
        "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
        "/usr/lib/python3/dist-packages/skimage/data/coffee.png",
        "/usr/lib/python3/dist-packages/skimage/data/chelsea.png",
        "/usr/lib/python3/dist-packages/skimage/data/rocket.jpg",
    };
    std::vector<cv::Mat> frames;
    for (const auto& p : pictures) {
        cv::Mat bgr = cv::imread(p, cv::IMREAD_COLOR);
        if (bgr.empty()) continue;
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        cv::resize(bgra, bgra, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
        frames.push_back(bgra);
    }
    return frames;
}

tv::FrameView view_of(const cv::Mat& bgra) {
    return {bgra.data, bgra.cols, bgra.rows, static_cast<int>(bgra.step), 0.0};
}

void instance_sizes() {
    const std::vector<cv::Mat> frames = test_frames();
    const int sizes[] = {1024, 256, 320, 384, 512, 640, 768, 896};
    std::vector<cv::Mat> reference;  // saliency at 1024, per picture
    std::printf("\n== instance mode (ISNet), 1080p frames, %d pictures ==\n",
                static_cast<int>(frames.size()));
    std::printf("%6s %12s %14s %12s %10s\n", "size", "s / frame", "IoU vs 1024", "mean |diff|",
                "instances");
    for (const int size : sizes) {
        tv::Result<tv::mattecut::InstanceSource> loaded = tv::mattecut::load_instances(size);
        if (!loaded.ok()) {
            std::printf("%6d  %s\n", size, loaded.error().text.c_str());
            continue;
        }
        tv::mattecut::InstanceSource src = std::move(*loaded);
        // The first run at a size also plans its memory: untimed.
        if (!frames.empty()) (void)tv::mattecut::find_instances(src, view_of(frames.front()));
        double seconds = 0, iou = 0, mad = 0;
        int count = 0, instances = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const tv::FrameView view = view_of(frames[i]);
            const double t0 = now();
            const auto inst = tv::mattecut::find_instances(src, view);
            seconds += now() - t0;
            if (!inst.ok()) continue;
            instances += static_cast<int>(inst->all.size());
            cv::Mat at1024;
            cv::resize(inst->saliency, at1024, cv::Size(1024, 1024), 0, 0, cv::INTER_LINEAR);
            if (size == 1024) reference.push_back(at1024);
            if (i >= reference.size()) continue;
            const cv::Mat a = at1024 >= tv::mattecut::INSTANCE_THRESHOLD;
            const cv::Mat b = reference[i] >= tv::mattecut::INSTANCE_THRESHOLD;
            const double uni = cv::countNonZero(a | b);
            iou += uni > 0 ? cv::countNonZero(a & b) / uni : 1.0;
            mad += cv::mean(cv::abs(at1024 - reference[i]))[0];
            ++count;
        }
        std::printf("%6d %12.3f %14.3f %12.4f %10.1f\n", size, seconds / frames.size(),
                    count ? iou / count : 0.0, count ? mad / count : 0.0,
                    static_cast<double>(instances) / frames.size());
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void isnet_steps(int rounds) {
    const tv::Result<int> size = tv::mattecut::isnet_size_setting(std::getenv("TV_ISNET_SIZE"));
    if (!size.ok()) {
        std::printf("%s\n", size.error().text.c_str());
        return;
    }
    double t0 = now();
    tv::Result<tv::mattecut::InstanceSource> loaded = tv::mattecut::load_instances(*size);
    const double load = now() - t0;
    if (!loaded.ok()) {
        std::printf("ISNet: %s\n", loaded.error().text.c_str());
        return;
    }
    tv::mattecut::Sources sources;
    sources.instances = std::move(*loaded);
    tv::mattecut::Args args;
    args.select.kind = "subject";
    const std::vector<cv::Mat> frames = test_frames();
    // OpenCV's threads as the program sets them for this kind (see main.cpp).
    const int threads = cv::getNumThreads();
    if (tv::mattecut::worker_count("subject", tv::usable_cores()) > 1) cv::setNumThreads(1);
    enum { INPUT, ENGINE, OBJECTS, FRAME, TOTAL, KEPT, STEPS };
    std::string kept_name;
    const char* names[STEPS] = {"model input",         "engine",
                                "objects, colour cut", "guide, upsample, blur, PNG",
                                "whole frame",         ""};
    std::vector<double> spent[STEPS];
    tv::mattecut::Encoder enc;
    std::vector<std::uint8_t> png;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
        for (const cv::Mat& f : frames) {
            const tv::FrameView frame = view_of(f);
            const double start = now();
            t0 = start;
            double step[STEPS] = {};
            const auto done = [&](int i) {
                const double t1 = now();
                step[i] = t1 - t0;
                t0 = t1;
            };
            const cv::Mat input = tv::mattecut::model_input(
                frame, tv::mattecut::instance_input_spec(*sources.instances));
            done(INPUT);
            tv::Result<cv::Mat> map = tv::mattecut::run_map(sources.instances->net, input);
            done(ENGINE);
            if (!map.ok()) {
                std::printf("ISNet: %s\n", map.error().text.c_str());
                cv::setNumThreads(threads);
                return;
            }
            cv::Mat saliency;
            cv::min(cv::max(*map, 0.0), 1.0, saliency);
            tv::mattecut::Instances inst =
                tv::mattecut::with_partial_cuts(tv::mattecut::split_instances(saliency), frame);
            done(OBJECTS);
            tv::mattecut::MaskWork work;
            work.area = cv::Rect(0, 0, frame.width, frame.height);
            work.map = tv::mattecut::instances_mask(inst, inst.all);
            work.guide = tv::mattecut::make_guide(frame, work.map.size());
            const tv::mattecut::RawMask raw =
                tv::mattecut::finish_mask(work, frame.width, frame.height);
            if (!tv::mattecut::encode_frame(enc, frame, raw, args.opts, png).ok()) break;
            done(FRAME);
            step[TOTAL] = now() - start;
            // The engine alone on the frame with its shape kept, outside the whole frame's time.
            const tv::mattecut::InputSpec square =
                tv::mattecut::instance_input_spec(*sources.instances);
            const cv::Size kept =
                tv::mattecut::aspect_size(frame.width, frame.height, *size, tv::ISNET_SIZE_STEP);
            kept_name = "engine, shape kept " + std::to_string(kept.width) + " x " +
                        std::to_string(kept.height);
            const cv::Mat shaped =
                tv::mattecut::model_input(frame, {kept, square.scale, square.offset});
            t0 = now();
            if (!tv::mattecut::run_map(sources.instances->net, shaped).ok()) break;
            done(KEPT);
            if (round == 0) continue;
            for (int i = 0; i < STEPS; ++i) spent[i].push_back(step[i]);
        }
    }
    cv::setNumThreads(threads);
    std::printf(
        "\n== subject mode's steps, ISNet %d, 1080p, %d pictures x %d rounds, %u cores ==\n", *size,
        static_cast<int>(frames.size()), rounds, tv::usable_cores());
    std::printf("model load: %.2f s\n", load);
    std::printf("%-28s %10s %10s\n", "step", "median s", "fastest s");
    names[KEPT] = kept_name.c_str();
    for (int i = 0; i < STEPS; ++i) {
        if (spent[i].empty()) continue;
        std::printf("%-28s %10.3f %10.3f\n", names[i], median(spent[i]),
                    *std::min_element(spent[i].begin(), spent[i].end()));
    }
}

void subject_runs(const std::string& mattecut, const std::string& close_up) {
    // Two lengths of the same clip: the short run's time per frame carries the model's loading
    // (about 1.5 s) and the first frame, which has nothing to overlap with; the difference
    // between the two runs is what each further frame of a long range costs.
    constexpr int SHORT = 16;
    constexpr int LONG = 64;
    const std::string street = tv::bench::street_clip(3);
    std::printf("\n== mattecut subject, 1080p, %u cores ==\n", tv::usable_cores());
    std::printf("%-12s %8s %10s %10s %10s\n", "clip", "frames", "seconds", "s / frame", "peak MB");
    const std::pair<const char*, std::string> clips[] = {{"street", street},
                                                         {"close-up", close_up}};
    for (const auto& [name, clip] : clips) {
        if (clip.empty()) continue;
        double seconds[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const int frames = i == 0 ? SHORT : LONG;
            // Frames at 30 fps: the range ends half a frame after the last one.
            const std::string to = std::to_string((frames - 0.5) / 30.0);
            const tv::bench::TimedRun r = tv::bench::timed_run(
                {mattecut, clip, "0", to, R"({"kind":"subject"})", "{}"}, false);
            seconds[i] = r.seconds;
            std::printf("%-12s %8d %10.2f %10.3f %10.0f%s\n", name, frames, r.seconds,
                        r.seconds / frames, r.peak_kib / 1024.0, r.status == 0 ? "" : "  (FAILED)");
        }
        std::printf("%-12s %8s %10s %10.3f   (frames %d to %d)\n", name, "further", "",
                    (seconds[1] - seconds[0]) / (LONG - SHORT), SHORT + 1, LONG);
    }
}

// Peak memory of subject mode over the street clip at both lengths: it must not grow with the
// range (frames are read, masked and written a few at a time).
void subject_memory(const std::string& mattecut, int short_s, int long_s) {
    std::printf("\n== peak memory, subject mode, street clip 1080p ==\n");
    long peak[2] = {};
    int i = 0;
    for (const int seconds : {short_s, long_s}) {
        const std::string clip = tv::bench::street_clip(seconds);
        if (clip.empty()) return;
        const tv::bench::TimedRun r = tv::bench::timed_run(
            {mattecut, clip, "0", "1e9", R"({"kind":"subject"})", "{}"}, false);
        std::printf("%3d s (%d frames): %.1f MB, %.3f s / frame%s\n", seconds, seconds * 30,
                    r.peak_kib / 1024.0, r.seconds / (seconds * 30),
                    r.status == 0 ? "" : "  (FAILED)");
        peak[i++] = r.peak_kib;
        std::fflush(stdout);
    }
    std::printf("growth %.1f MB\n", (peak[1] - peak[0]) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    tv::silence_opencv();
    tv::mattecut::keep_working_memory();
    const int short_s = argc > 1 ? std::atoi(argv[1]) : 10;
    const int long_s = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::string parts = argc > 3 ? argv[3] : "ffmpeg,split,memory,instances";
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 4;
    const auto part = [&](const std::string& name) {
        return ("," + parts + ",").find("," + name + ",") != std::string::npos;
    };
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string mattecut = (bin / "mattecut").string();
    std::printf("threads: %u hardware, OpenCV uses %d\n", std::thread::hardware_concurrency(),
                cv::getNumThreads());

    // The astronaut portrait at 1080p, slowly panned so that every frame differs.
    const auto close_up = [](int seconds) {
        return tv::bench::picture_clip(
            "/usr/lib/python3/dist-packages/skimage/data/astronaut.png", seconds,
            "scale=2400:2400,crop=1920:1080:x='200+150*sin(t/2)':y='300+100*cos(t/3)'");
    };
    const std::string clip = close_up(short_s);
    const std::string long_clip = part("memory") ? close_up(long_s) : clip;
    if (clip.empty() || long_clip.empty()) {
        std::fprintf(stderr, "cannot make the clips with ffmpeg\n");
        return 1;
    }
    if (part("ffmpeg")) {
        compare_with_ffmpeg(mattecut, clip, short_s * 30, "close-up");
        // Small people, each seen again on a crop of its own.
        const std::string people = tv::bench::street_clip(short_s);
        if (!people.empty()) compare_with_ffmpeg(mattecut, people, short_s * 30, "small people");
    }
    if (part("split")) time_split(clip);
    if (part("memory")) memory(mattecut, clip, short_s, long_clip, long_s);
    if (part("instances")) instance_sizes();
    if (part("isnet")) isnet_steps(std::max(1, rounds));
    if (part("subject")) subject_runs(mattecut, clip);
    if (part("subject-memory")) subject_memory(mattecut, short_s, long_s);
    return 0;
}

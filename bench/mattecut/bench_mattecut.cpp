// mattecut's speed and memory, run by hand: build/bin/bench_mattecut [seconds] [long-seconds]
//
// 1. Person mode on a 1080p 30 fps clip against the ffmpeg CLI writing the same frames as a PNG
//    stream (which does no segmentation at all); the goal is at least twice its frames per second.
// 2. The time one frame spends in each step (decode, model, scale and blur, compose, PNG), measured
//    in-process with the same functions the program runs.
// 3. Peak memory of the program over the short clip and the long one: it must not grow.
// 4. Instance mode: seconds per frame at each ISNet input size, and how far each size's mask is
//    from the 1024 one (IoU of the thresholded saliency, mean absolute difference) on the test
//    pictures.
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
#include "compose.h"
#include "instances.h"
#include "models/models.h"
#include "person.h"
#include "run.h"
#include "shape.h"
#include "temporal.h"
#include "upsample.h"

namespace {

namespace fs = std::filesystem;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Both on the same two cores (taskset), so the figures do not depend on how many the machine has.
void compare_with_ffmpeg(const std::string& mattecut, const std::string& clip, int frames,
                         const char* what) {
    const tv::bench::TimedRun peer =
        tv::bench::timed_run({"taskset", "-c", "0,1", "ffmpeg", "-nostdin", "-v", "error", "-i",
                              clip, "-f", "image2pipe", "-vcodec", "png", "-"},
                             false);
    const tv::bench::TimedRun ours = tv::bench::timed_run(
        {"taskset", "-c", "0,1", mattecut, clip, "0", "1e9", R"({"kind":"person"})", "{}"}, false);
    std::printf("\n== person mode, 1080p %s, %d frames, both on cores 0 and 1 ==\n", what, frames);
    std::printf("%-34s %8s %8s %10s\n", "", "seconds", "fps", "peak MB");
    std::printf("%-34s %8.2f %8.1f %10.0f\n", "ffmpeg -f image2pipe -vcodec png", peer.seconds,
                frames / peer.seconds, peer.peak_kib / 1024.0);
    std::printf("%-34s %8.2f %8.1f %10.0f%s\n", "mattecut person", ours.seconds,
                frames / ours.seconds, ours.peak_kib / 1024.0,
                ours.status == 0 ? "" : "  (FAILED)");
    std::printf("ratio (mattecut fps / ffmpeg fps): %.2fx  (goal >= 2x)\n",
                peer.seconds / ours.seconds);
}

void time_split(const std::string& clip) {
    tv::Result<tv::mattecut::PersonSource> loaded = tv::mattecut::load_person();
    if (!loaded.ok()) {
        std::printf("person model: %s\n", loaded.error().text.c_str());
        return;
    }
    tv::mattecut::PersonSource person = std::move(*loaded);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);  // as in the program's person workers
    tv::Result<tv::RangeReaderPtr> reader = tv::open_range(clip, 0, 1e9);
    if (!reader.ok()) return;
    const tv::Opts opts;
    std::vector<std::uint8_t> buf, matte, png;
    double t_decode = 0, t_input = 0, t_model = 0, t_upsample = 0, t_shape = 0, t_compose = 0,
           t_png = 0;
    tv::mattecut::MaskHistory history;
    int n = 0;
    for (;;) {
        double t0 = now();
        const auto next = tv::next_frame(**reader);
        double t1 = now();
        if (!next.ok() || !*next) break;
        const tv::FrameView* frame = &**next;
        t_decode += t1 - t0;
        buf.resize(static_cast<std::size_t>(frame->width) * frame->height);
        const cv::Mat input = tv::mattecut::model_input(
            *frame, tv::mattecut::person_input_spec(person, frame->width, frame->height));
        t0 = now();
        t_input += t0 - t1;
        tv::Result<cv::Mat> map = tv::mattecut::person_map(person, input);
        t1 = now();
        t_model += t1 - t0;
        t0 = t1;
        tv::mattecut::RawMask raw;
        if (map.ok()) {
            const tv::mattecut::Guide guide = tv::mattecut::make_guide(*frame, map->size());
            tv::mattecut::smooth_in_time(history, *map, guide.low);
            cv::Mat out;
            tv::mattecut::guided_upsample(*map, guide, out);
            raw = out;
        }
        t1 = now();
        t_upsample += t1 - t0;
        t0 = t1;
        tv::mattecut::shape(raw, frame->width, frame->height, opts, buf);
        t1 = now();
        t_shape += t1 - t0;
        tv::mattecut::compose(*frame, buf.data(), matte);
        t0 = now();
        t_compose += t0 - t1;
        if (!tv::encode_png_bgra(matte.data(), frame->width, frame->height, png).ok()) break;
        t_png += now() - t0;
        ++n;
    }
    cv::setNumThreads(threads);
    if (n == 0) return;
    const auto ms = [n](double s) { return 1000.0 * s / n; };
    std::printf("\n== time per frame, person mode, one thread of work (%d frames) ==\n", n);
    std::printf(
        "decode %.2f ms | model input %.2f ms | model %.2f ms | smoothing and guided upsampling "
        "%.2f ms | blur %.2f ms | compose %.2f ms | PNG %.2f ms | total %.2f ms\n",
        ms(t_decode), ms(t_input), ms(t_model), ms(t_upsample), ms(t_shape), ms(t_compose),
        ms(t_png), ms(t_decode + t_input + t_model + t_upsample + t_shape + t_compose + t_png));
    std::printf(
        "(in mattecut: decoding and the model input on the reader thread; the model, "
        "scale and blur, compose and PNG on %d workers, one frame and one core each)\n",
        tv::mattecut::worker_count("person", std::thread::hardware_concurrency()));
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

void instance_sizes() {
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
        double seconds = 0, iou = 0, mad = 0;
        int count = 0, instances = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const tv::FrameView view{frames[i].data, frames[i].cols, frames[i].rows,
                                     static_cast<int>(frames[i].step), 0.0};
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

}  // namespace

int main(int argc, char** argv) {
    tv::silence_opencv();
    const int short_s = argc > 1 ? std::atoi(argv[1]) : 10;
    const int long_s = argc > 2 ? std::atoi(argv[2]) : 60;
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
    const std::string long_clip = close_up(long_s);
    if (clip.empty() || long_clip.empty()) {
        std::fprintf(stderr, "cannot make the clips with ffmpeg\n");
        return 1;
    }
    compare_with_ffmpeg(mattecut, clip, short_s * 30, "close-up");
    // Small people, each seen again on a crop of its own.
    const std::string people = tv::bench::street_clip(short_s);
    if (!people.empty()) compare_with_ffmpeg(mattecut, people, short_s * 30, "small people");
    time_split(clip);
    memory(mattecut, clip, short_s, long_clip, long_s);
    instance_sizes();
    return 0;
}

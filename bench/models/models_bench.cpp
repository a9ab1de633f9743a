// Inference time per frame of the vision models on ONNX Runtime, and how ISNet's mask at smaller
// input sizes compares with its mask at the trained size (1024). The inference pool takes every
// core the process may use: run under `taskset -c 0-1` (for example) for fewer. Pictures come from
// Debian packages (python3-skimage, python-matplotlib-data, opencv-doc), used in place.
//
// usage: models_bench [runs]   (runs per figure, default 5; the median is printed)
#include "models/models.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "blob.h"

namespace {

using tv::test::nchw;

struct Picture {
    std::string name;
    cv::Mat bgr;
};

// Loads three still pictures and frame 100 of vtest.avi. Any unreadable source is skipped with a
// message, so the list can be shorter, and main returns 1 only when it is empty.
std::vector<Picture> pictures() {
    std::vector<Picture> out;
    const std::pair<const char*, const char*> files[] = {
        {"astronaut", "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"},
        {"grace_hopper", "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"},
        {"messi5", "/usr/share/doc/opencv-doc/examples/data/messi5.jpg"},
    };
    for (const auto& [name, path] : files) {
        cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        if (image.empty()) {
            std::fprintf(stderr, "skipping %s: cannot read %s\n", name, path);
            continue;
        }
        out.push_back({name, image});
    }
    cv::VideoCapture video("/usr/share/doc/opencv-doc/examples/data/vtest.avi");
    cv::Mat frame;
    // The position is set before the read, so that a successful read returns frame 100 rather than
    // frame 0.
    video.set(cv::CAP_PROP_POS_FRAMES, 100);
    if (video.isOpened() && video.read(frame) && !frame.empty()) {
        // The clone gives the Picture its own pixels instead of a view of the capture's frame
        // buffer.
        out.push_back({"vtest_f100", frame.clone()});
    } else {
        std::fprintf(stderr, "skipping vtest.avi: cannot read frame 100\n");
    }
    return out;
}

// Takes a copy and returns the upper middle value for even sizes, for example {4,1,3,2} sorts to
// {1,2,3,4} and gives index 2, that is 3. An empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU time of the whole process in milliseconds, counting every thread, for example 2 s and
// 500000000 ns give 2500.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Timing {
    double wall_ms = 0;  // median
    double cpu_ms = 0;   // median, all threads together
};

// Any failed run, or a run with no outputs, ends the program with status 1, so callers always get
// the first output tensor.
cv::Mat forward(const tv::Net& net, const cv::Mat& blob) {
    tv::Result<std::vector<cv::Mat>> run = tv::run_net(net, blob);
    if (!run.ok() || run->empty()) {
        std::fprintf(stderr, "run failed: %s\n", run.ok() ? "no output" : run.error().text.c_str());
        std::exit(1);
    }
    return run->front();
}

// Time per forward pass (after one warm-up) and the last output.
Timing time_forward(const tv::Net& net, const cv::Mat& blob, int runs, cv::Mat& out) {
    // The warm-up run is not timed. With runs 0, out still holds this result and both medians are
    // 0, which isnet_mask relies on.
    out = forward(net, blob);
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // Because the CPU clock sums all inference threads, cpu can exceed wall.
        const double c0 = cpu_ms();
        out = forward(net, blob);
        cpu.push_back(cpu_ms() - c0);
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    return {median(wall), median(cpu)};
}

// Scales pixels to v/255 - 0.5 at size x size, then stretches the model's square map back to the
// picture's size so that masks from different sizes can be compared pixel by pixel. ms receives
// the median wall time.
cv::Mat isnet_mask(const tv::Net& net, const cv::Mat& bgr, int size, int runs, double& ms) {
    const cv::Mat blob = nchw(bgr, size, size, 1 / 255.0, -0.5, cv::INTER_AREA);
    cv::Mat out;
    ms = time_forward(net, blob, runs, out).wall_ms;
    // This header reads the first size*size floats of out without copying them. The resize below
    // writes into scaled, so the returned Mat does not share that data.
    cv::Mat map(size, size, CV_32F, out.ptr<float>());
    cv::Mat scaled;
    cv::resize(map, scaled, bgr.size(), 0, 0, cv::INTER_LINEAR);
    return scaled;
}

// Each map is thresholded at 0.5. When both masks are empty the union is 0, and the result is
// taken as 1.0.
double iou(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat ma = a > 0.5f, mb = b > 0.5f;
    const double inter = cv::countNonZero(ma & mb), uni = cv::countNonZero(ma | mb);
    return uni > 0 ? inter / uni : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    tv::silence_opencv();
    // A non-numeric argument gives atoi 0, which is raised to 1 run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::vector<Picture> pics = pictures();
    if (pics.empty()) return 1;
    // All three models are loaded and checked before any timing.
    const tv::Result<tv::Net> loaded[] = {tv::load_net(tv::SELFIE_MODEL),
                                          tv::load_net(tv::ISNET_MODEL),
                                          tv::load_net(tv::BLAZEFACE_MODEL)};
    for (const tv::Result<tv::Net>& n : loaded) {
        if (!n.ok()) {
            std::fprintf(stderr, "%s\n", n.error().text.c_str());
            return 1;
        }
    }
    const tv::Net& selfie = *loaded[0];
    const tv::Net& isnet = *loaded[1];
    const tv::Net& face = *loaded[2];
    // This is the one-minute load average. It stays 0 if getloadavg fails.
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("ONNX Runtime, %u inference threads, median of %d runs, load average %.1f\n\n",
                tv::usable_cores(), runs, load[0]);

    // The speed table uses only the first picture.
    const cv::Mat& first = pics.front().bgr;
    // Wall time suffers when other work shares the machine; CPU time much less so.
    std::printf("%-18s  %8s  %8s\n", "ms per frame", "wall", "cpu");
    // Each row is flushed as soon as it is done, so results appear while the slower sizes are
    // still running.
    auto row = [&](const std::string& what, const tv::Net& net, const cv::Mat& blob) {
        cv::Mat out;
        const Timing timing = time_forward(net, blob, runs, out);
        std::printf("%-18s  %8.1f  %8.1f\n", what.c_str(), timing.wall_ms, timing.cpu_ms);
        std::fflush(stdout);
    };
    for (const cv::Size s :
         {cv::Size(256, 256), cv::Size(512, 288), cv::Size(768, 448), cv::Size(1024, 576)}) {
        row("selfie " + std::to_string(s.width) + "x" + std::to_string(s.height), selfie,
            nchw(first, s.width, s.height, 1 / 255.0, 0, cv::INTER_AREA));
    }
    {
        // BlazeFace takes NHWC RGB at 256x256 scaled to [-1,1]: 2/255*v - 1 maps 0 to -1 and 255
        // to 1.
        cv::Mat rgb, nhwc;
        cv::cvtColor(first, rgb, cv::COLOR_BGR2RGB);
        cv::resize(rgb, rgb, {256, 256}, 0, 0, cv::INTER_AREA);
        rgb.convertTo(nhwc, CV_32FC3, 2 / 255.0, -1);
        const int shape[] = {1, 256, 256, 3};
        // Views the 256*256*3 floats as 1x256x256x3 and clones them, so blob owns its data.
        const cv::Mat blob = cv::Mat(4, shape, CV_32F, nhwc.ptr<float>()).clone();
        // One untimed run checks that the model accepts this blob. If it fails, the program
        // returns 1 before any timing.
        const tv::Result<std::vector<cv::Mat>> check = tv::run_net(face, blob);
        if (!check.ok()) return 1;
        row("blazeface 256", face, blob);
    }
    const int sizes[] = {1024, 768, 640, 512, 320};
    for (int s : sizes) {
        row("isnet " + std::to_string(s), isnet,
            nchw(first, s, s, 1 / 255.0, -0.5, cv::INTER_AREA));
    }

    std::printf("\nISNet quality against its own 1024 output (IoU of masks > 0.5; mean |diff|)\n");
    std::printf("%-14s", "size");
    for (const Picture& p : pics) std::printf("  %-22s", p.name.c_str());
    std::printf("\n");
    std::vector<cv::Mat> reference;
    double ms = 0;
    // The reference masks use runs 0, so only the warm-up pass is made and ms is not used.
    for (const Picture& p : pics) reference.push_back(isnet_mask(isnet, p.bgr, 1024, 0, ms));
    for (int s : sizes) {
        std::printf("%-14d", s);
        for (size_t i = 0; i < pics.size(); ++i) {
            const cv::Mat m = isnet_mask(isnet, pics[i].bgr, s, 0, ms);
            // |d| is the mean absolute difference between the two probability maps after resizing.
            std::printf("  IoU %.3f  |d| %.3f    ", iou(m, reference[i]),
                        cv::mean(cv::abs(m - reference[i]))[0]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

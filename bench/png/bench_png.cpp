// PNG writer throughput on 1080p matte frames, side by side with the ffmpeg CLI's PNG encoder and
// with libspng at its fastest settings, on the very same frames. Run by hand:
//   build/bin/bench_png [frames per set]
//
// Two frame sets, both made by the ffmpeg CLI (no downloads): testsrc2 as it is (flat synthetic
// colours, the easy case) and testsrc2 with temporal noise (what camera footage looks like to a
// PNG encoder). A soft moving ellipse goes into alpha, the way a feathered subject mask looks.
#include "common/png.h"

#include <spng.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;
constexpr std::size_t FRAME = std::size_t{W} * H * 4;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> make_frames(int n, const std::string& filter) {
    const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30" + filter +
                            " -frames:v " + std::to_string(n) + " -f rawvideo -pix_fmt bgra -";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::vector<std::uint8_t> all(FRAME * static_cast<std::size_t>(n));
    const std::size_t got = std::fread(all.data(), 1, all.size(), p);
    if (::pclose(p) != 0 || got != all.size()) return {};
    for (int f = 0; f < n; ++f) {
        std::uint8_t* px = &all[FRAME * static_cast<std::size_t>(f)];
        const double cx = W * (0.35 + 0.3 * f / n), cy = H * 0.55, rx = W * 0.18, ry = H * 0.38;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const double dx = (x - cx) / rx, dy = (y - cy) / ry;
                const double edge = (1 - std::sqrt(dx * dx + dy * dy)) * 0.5 * (rx + ry) / 3.0;
                px[(std::size_t(y) * W + std::size_t(x)) * 4 + 3] =
                    static_cast<std::uint8_t>(std::clamp(edge * 255 / 2 + 127.5, 0.0, 255.0));
            }
    }
    return all;
}

struct Result {
    double fps = 0;
    double bytes_per_frame = 0;
};

template <class Encode>
Result time_frames(const std::vector<std::uint8_t>& frames, int n, Encode encode) {
    std::vector<std::uint8_t> png;
    double bytes = 0;
    encode(frames.data(), png);  // warm up
    const double t0 = now();
    for (int f = 0; f < n; ++f) {
        if (!encode(&frames[FRAME * static_cast<std::size_t>(f)], png)) {
            std::fprintf(stderr, "encode failed\n");
            std::exit(1);
        }
        bytes += static_cast<double>(png.size());
    }
    return {n / (now() - t0), bytes / n};
}

bool ours(const std::uint8_t* bgra, std::vector<std::uint8_t>& png) {
    return tv::encode_png_bgra(bgra, W, H, png).ok();
}

// libspng, zlib level 1, Up filter only (its fastest useful settings on these frames).
bool spng_fast(const std::uint8_t* bgra, std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> rgba(FRAME);
    for (std::size_t i = 0; i < FRAME; i += 4) {
        rgba[i] = bgra[i + 2];
        rgba[i + 1] = bgra[i + 1];
        rgba[i + 2] = bgra[i];
        rgba[i + 3] = bgra[i + 3];
    }
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                       spng_ctx_free);
    spng_ihdr ihdr{};
    ihdr.width = W;
    ihdr.height = H;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (!ctx || spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) ||
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1) ||
        spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP) ||
        spng_set_ihdr(ctx.get(), &ihdr) || spng_set_srgb(ctx.get(), 0) ||
        spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
        return false;
    std::size_t len = 0;
    int err = 0;
    std::unique_ptr<void, void (*)(void*)> buf(spng_get_png_buffer(ctx.get(), &len, &err),
                                               std::free);
    if (!buf || err) return false;
    png.assign(static_cast<std::uint8_t*>(buf.get()), static_cast<std::uint8_t*>(buf.get()) + len);
    return true;
}

// Runs the ffmpeg CLI on the raw frames (read from memory-backed /dev/shm) and counts the PNG
// bytes it writes to its standard output. Process start-up is included; it is small next to the
// encoding of dozens of 1080p frames.
Result time_ffmpeg(const std::string& raw_path, int n, const std::string& extra) {
    const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt bgra -s 1920x1080 -i " +
                            raw_path + " " + extra + " -f image2pipe -vcodec png - | wc -c";
    const double t0 = now();
    FILE* p = ::popen(cmd.c_str(), "r");
    double bytes = 0;
    if (!p || std::fscanf(p, "%lf", &bytes) != 1 || ::pclose(p) != 0) {
        std::fprintf(stderr, "ffmpeg run failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return {n / (now() - t0), bytes / n};
}

bool run_set(const char* name, const std::string& filter, int n) {
    std::printf("\n%s: %d frames of 1920x1080 RGBA matte\n", name, n);
    const auto frames = make_frames(n, filter);
    if (frames.empty()) {
        std::fprintf(stderr, "could not make frames with the ffmpeg CLI\n");
        std::exit(1);
    }
    const std::string raw = "/dev/shm/tv-bench-png-" + std::to_string(::getpid()) + ".bgra";
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f || std::fwrite(frames.data(), 1, frames.size(), f) != frames.size() || std::fclose(f)) {
        std::fprintf(stderr, "cannot write %s\n", raw.c_str());
        std::exit(1);
    }
    const Result o = time_frames(frames, n, ours);
    const Result s = time_frames(frames, n, spng_fast);
    const Result ff = time_ffmpeg(raw, n, "");
    const Result ff1 = time_ffmpeg(raw, n, "-threads 1");
    std::remove(raw.c_str());

    std::printf("  %-38s %9s %11s %9s\n", "encoder", "frames/s", "KiB/frame", "vs ffmpeg");
    auto row = [&](const char* label, const Result& r) {
        std::printf("  %-38s %9.1f %11.0f %8.2fx\n", label, r.fps, r.bytes_per_frame / 1024,
                    r.fps / ff.fps);
    };
    row("tv::encode_png_bgra (1 thread)", o);
    row("libspng, zlib level 1, Up (1 thread)", s);
    row("ffmpeg -vcodec png (default threads)", ff);
    row("ffmpeg -vcodec png -threads 1", ff1);
    const bool met = o.fps >= 1.5 * ff.fps;
    std::printf("  goal tv >= 1.50x ffmpeg (default threads): %s\n", met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::printf("PNG writer benchmark, %ld cores online\n", ::sysconf(_SC_NPROCESSORS_ONLN));
    const bool a = run_set("testsrc2 (clean synthetic)", "", n);
    const bool b = run_set("testsrc2 + noise (camera-like)", ",noise=alls=6:allf=t", n);
    return a && b ? 0 : 1;
}

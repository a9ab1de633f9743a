// A reference decode for the frame source tests: every frame of a clip's first video stream,
// decoded straight through with one thread and no seeking, with its display span, its stored
// BGRA picture and its upright (<= 960) picture made by the same conversion the sources use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/video.h"
#include "common/video_decode.h"

namespace tv::test {

struct RefFrame {
    std::int64_t pts = 0;  // stream ticks, counted from the file's start
    std::int64_t end = 0;  // next frame's pts, or pts + duration for the last
    double time = 0;
    video::Picture stored;   // with Keep::stored
    video::Picture upright;  // with Keep::upright
};

struct Reference {
    AVRational tb{0, 1};
    std::vector<RefFrame> frames;
    // The frame displayed at t as the grabber defines it (t rounded to 1/600 s, before the first
    // frame -> the first), or -1 when none.
    int index_at(double t) const;
};

// Which pictures to keep (both take memory: a 300-frame clip holds 90 MB of each at 320x240).
enum class Keep { stored, upright };
std::optional<Reference> decode_reference(const std::string& path, Keep keep);

// Pixel equality of two BGRA pictures of the same size (strides may differ).
bool same_pixels(const std::uint8_t* a, int a_stride, const std::uint8_t* b, int b_stride, int w,
                 int h);
inline bool same_pixels(const FrameView& v, const video::Picture& p) {
    return v.width == p.width && v.height == p.height &&
           same_pixels(v.data, v.stride, p.data.get(), p.stride, v.width, v.height);
}

// The BGRA pixel at (x, y) of a view.
struct Bgra {
    int b, g, r, a;
};
Bgra pixel(const FrameView& v, int x, int y);

// Shorthands for tests that expect no failure: an Error becomes a test failure (its describe()
// text in the message) and then reads as no reader, no grabber or no picture.
RangeReaderPtr range(const std::string& path, double from, double to);
std::optional<FrameView> next(RangeReader& r);
GrabberPtr grabber(const std::string& path);
std::optional<FrameView> grab(Grabber& g, double t);

}  // namespace tv::test

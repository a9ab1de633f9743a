// Frame sources on FFmpeg: the range reader (every frame of [from, to) in stored orientation) and
// the exact-time grabber (the picture displayed at t, upright, at most 960 on the longer side).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tv {

// A decoded picture in 32-bit BGRA. `data` stays valid until the next call on its source.
struct FrameView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;   // bytes per row, >= 4 * width
    double time = 0;  // presentation time in seconds on the video's timeline
};

struct RangeReader;  // opaque; owns every FFmpeg handle
struct RangeReaderDeleter {
    void operator()(RangeReader* r) const;
};
using RangeReaderPtr = std::unique_ptr<RangeReader, RangeReaderDeleter>;

// Opens the first video stream of path for the frames whose presentation time lies in
// [from, to) (a negative from counts as 0). nullptr when the file cannot be opened or has no
// video stream (the caller says "no video track").
RangeReaderPtr open_range(const std::string& path, double from, double to);

// The next frame of the range in presentation order, or nullopt at the end of the range, at the
// end of the stream, or on failure (then range_error() is set).
std::optional<FrameView> next_frame(RangeReader& r);

// Empty unless the reader ended in its failed state; then FFmpeg's error description.
const std::string& range_error(const RangeReader& r);

struct Grabber;
struct GrabberDeleter {
    void operator()(Grabber* g) const;
};
using GrabberPtr = std::unique_ptr<Grabber, GrabberDeleter>;

// nullptr when the file cannot be opened or has no video stream.
GrabberPtr open_grabber(const std::string& path);

// The picture displayed at max(t, 0) (to 1/600 s; not-a-number counts as 0), turned upright by
// the stream's display matrix and scaled down, aspect kept, so neither side exceeds 960. Ordered
// lists of times (increasing or decreasing) decode each frame about once.
std::optional<FrameView> grab(Grabber& g, double t);

// Optional: the times after the next grab will go on by about step seconds each (negative when
// they decrease). A list's direction and step are otherwise learnt from its first two times; told
// beforehand, the first grab of a decreasing list already keeps the pictures the next ones need
// instead of decoding their GOP a second time. Applies to the next grab only.
void expect_step(Grabber& g, double step);

}  // namespace tv

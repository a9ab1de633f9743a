// Frame sources on FFmpeg: the range reader (every frame of [from, to) in stored orientation) and
// the exact-time grabber (the picture displayed at t, upright, at most 960 on the longer side).
//
// Times are seconds counted from the start of the file: a frame's time is its presentation
// timestamp minus the container's start time, so an MPEG-TS stream whose timestamps begin at
// 1.4 s starts at 0 like an mp4 does, and the two sources agree on every frame's time.
// Paths name local files only (relative to the working directory); nothing else is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace tv {

// Frames within a microsecond of a range's start count as inside it, as frames within a
// microsecond of its end count as outside: times made from rational stream ticks do not land
// exactly on decimals (1/30 s is 0.0333... s).
inline constexpr double TIME_SLACK = 0.000001;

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
// [from, to) (a negative from counts as 0), both ends with a margin of TIME_SLACK: a frame at
// from - 0.0000005 is in, one at to - 0.0000005 is out. A from between two frames starts with the
// later one. An Error (Stage::open or Stage::demux) when the file cannot be opened or has no video
// stream (the caller says "no video track"). Frames may change size mid-stream; each reports its
// own.
Result<RangeReaderPtr> open_range(const std::string& path, double from, double to);

// The next frame of the range in presentation order, or nullopt at the end of the range or of the
// stream. An Error when the reader fails; its text is FFmpeg's description (the demuxer's or the
// decoder's), or "the frame size is too large" for a frame over 16384 pixels a side or 2^28
// pixels, and its time the last frame's. After an Error or the end, every call gives nullopt. A
// file that simply ends early (FFmpeg reads a plain end of file) ends normally; an mp4 whose index
// promises missing data fails at the damaged sample.
Result<std::optional<FrameView>> next_frame(RangeReader& r);

struct Grabber;
struct GrabberDeleter {
    void operator()(Grabber* g) const;
};
using GrabberPtr = std::unique_ptr<Grabber, GrabberDeleter>;

// The longest side of a grabbed picture unless the grabber is opened with another: the picture
// both tools analyse.
inline constexpr int GRAB_SIDE = 960;

// An Error when the file cannot be opened, has no video stream, or no frame of it can be decoded.
// Its pictures are at most max_side a side (at least 1).
Result<GrabberPtr> open_grabber(const std::string& path, int max_side = GRAB_SIDE);

// The picture displayed at max(t, 0) (not-a-number counts as 0), t rounded to the nearest 1/600 s:
// the frame whose span [its time, the next frame's time) holds it; the last frame's span is its
// own duration, after which there is no picture; before the first frame, the first frame. Turned
// upright by the stream's display matrix (quarter turns and mirroring) and scaled down, aspect
// kept, so neither side exceeds the grabber's max_side (never enlarged). The view's time is the
// frame's own time. nullopt when there is no picture at t (after the last frame, or a frame that
// cannot be decoded is skipped); an Error (its time: t) when decoding or converting fails there.
// Increasing lists decode each frame once; decreasing lists decode each GOP about once (less than
// twice when a GOP's pictures outgrow the cache of 256 MiB, about 128 pictures at 960 x 540).
Result<std::optional<FrameView>> grab(Grabber& g, double t);

// Optional: the times after the next grab will go on by about step seconds each (negative when
// they decrease). A list's direction and step are otherwise learnt from its first two times; told
// beforehand, the first grab of a decreasing list already keeps the pictures the next ones need
// instead of decoding their GOP a second time. Applies to the next grab only.
void expect_step(Grabber& g, double step);

}  // namespace tv

// The FFmpeg layer under the range reader and the grabber: one opened video stream with its
// decoder, frames in presentation order, seeks that land at or before a time, and the conversion
// to BGRA (stored orientation, or upright and fitted into a box). Internal to tools/common and its
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/memory.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace tv::video {

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;

FramePtr make_frame();

// Frames larger than this are refused (a failure, not an allocation of gigabytes), before the
// decoder allocates them.
inline constexpr int MAX_SIDE = 16384;
inline constexpr std::int64_t MAX_PIXELS = MAX_FRAME_PIXELS;

// The first video stream of a file (cover pictures are not video) and its decoder.
struct Stream {
    std::string path;
    FormatPtr fmt;
    CodecPtr codec;  // null when no decoder could be opened; then open_error says why
    PacketPtr pkt;
    int index = -1;
    AVRational tb{0, 1};
    // Presentation times are counted from the file's start: origin is the container's start time
    // in stream ticks (0 for most mp4 files, about 1.4 s for MPEG-TS).
    std::int64_t origin = 0;
    bool draining = false;  // the demuxer is at its end; the decoder gives out what it holds
    int open_error = 0;     // a decoder that could not be opened (an FFmpeg error code)
    std::int64_t reached = AV_NOPTS_VALUE;  // the latest frame's pts, for the time in errors
    // A frame without a time is placed one frame after the frame before it: next_pts is that
    // place (unknown right after a seek), frame_ticks one frame at the stream's frame rate (0 when
    // the stream states none). Raw H.264 and HEVC files carry no times at all (untimed): their
    // frames are all placed this way, counted from 0, so they are rewound, never seeked.
    bool untimed = false;
    std::int64_t next_pts = AV_NOPTS_VALUE;
    std::int64_t frame_ticks = 0;
    std::map<std::int64_t, std::int64_t> keys;  // keyframe packets demuxed so far: pts -> byte
};

// An Error (Stage::open, or Stage::demux when probing the streams fails) when the file cannot be
// opened as media or has no video stream. A decoder that cannot be opened is not an error here:
// the first next_frame reports it.
Result<Stream> open_stream(const std::string& path);

enum class Step { frame, end };

// How next_frame treats a packet the decoder rejects: the range reader stops (failed), the
// grabber skips the packet and goes on.
enum class OnBadPacket { fail, skip };

// The next decoded frame in presentation order, its time in frame_pts (placed by next_pts when the
// stream gave none; such a frame right after a seek cannot be placed and is skipped). Step::end at
// the end of the stream (a file cut short that FFmpeg reads as a plain end of file ends here too);
// an Error for a failing demuxer (Stage::demux) or decoder, a frame of an absurd size, or an
// untimed stream without a frame rate (Stage::decode).
Result<Step> next_frame(Stream& s, AVFrame* frame, OnBadPacket bad = OnBadPacket::fail);

// A decoded frame's presentation time in stream ticks.
std::int64_t frame_pts(const AVFrame* frame);
inline double seconds(const Stream& s, std::int64_t pts) {
    return (pts - s.origin) * av_q2d(s.tb);
}
// Ticks of 1/600 s counted from the start, rounded down to a whole stream tick.
std::int64_t ticks_from_600(const Stream& s, std::int64_t k600);

// Restarts decoding at a keyframe whose frames reach back to at or before ts (stream ticks) and
// puts the first frame decoded there into frame. A seek that lands after ts is retried further
// back (back_hint ticks, doubling), and when that runs out the stream is rewound to its start
// (by reopening the file if seeking cannot get there), whose first frame may still lie after ts.
Result<Step> seek_before(Stream& s, std::int64_t ts, std::int64_t back_hint, AVFrame* frame,
                         OnBadPacket bad);

// Whether a keyframe is known (demuxed before, or in the demuxer's index) in (lo, hi].
bool key_between(Stream& s, std::int64_t lo, std::int64_t hi);

// An FFmpeg error code as text.
std::string error_text(int error);

// An FFmpeg error code as the Error of a step, at the time of the latest frame read. ERANGE reads
// "the frame size is too large".
Error error_at(const Stream& s, Stage stage, int code);

// How a stored picture is turned upright: the upright pixel (x, y) comes from the stored pixel
// (col, row) with (col, row) = transpose ? (y, x) : (x, y), each counted from the far side when
// its flip is set.
struct Orientation {
    bool transpose = false;
    bool flip_col = false;
    bool flip_row = false;
};
// From the stream's display matrix (rotation snapped to quarter turns, mirroring kept).
Orientation orientation_of(const AVStream* st);

struct MemoryFreer {
    void operator()(std::uint8_t* p) const;
};

// A BGRA picture in memory of its own.
struct Picture {
    std::unique_ptr<std::uint8_t, MemoryFreer> data;
    std::size_t capacity = 0;  // bytes allocated at data
    int width = 0;
    int height = 0;
    int stride = 0;
    std::size_t bytes() const { return static_cast<std::size_t>(stride) * height; }
};
// A picture of this size; reuses p's memory when it is large enough. False when out of memory.
bool reshape(Picture& p, int width, int height);

struct Size {
    int width = 0;
    int height = 0;
};

// The largest size of the same aspect that fits a box x box square (never larger than w x h).
Size fit_within(int w, int h, int box);

// Converts frames to BGRA; keeps its scaler while the frames keep their size and format.
struct Converter {
    SwsPtr sws;
    int src_w = 0, src_h = 0, src_format = -1, dst_w = 0, dst_h = 0;
    int colorspace = -1, range = -1;
    Picture scratch;
};

// The frame as BGRA at its stored size and orientation. A Stage::convert Error (without a time)
// for an unusable frame.
Status to_bgra(Converter& c, const AVFrame* frame, Picture& out);

// The frame turned upright by o and scaled down, aspect kept, to fit box x box (never enlarged).
Status to_upright(Converter& c, const AVFrame* frame, const Orientation& o, int box, Picture& out);

}  // namespace tv::video

/*
 * Decodes every frame of a file's best video stream in order, without seeking, and keeps either a
 * BGRA copy of each frame as stored or an upright copy of it. Each frame's time is rebased to the
 * file's start. Each frame's span ends at the next frame's pts, or at its own pts plus its
 * duration for the last frame. index_at maps seconds onto those spans. The other functions compare
 * and read BGRA pixels, and wrap the reader and grabber calls so that an Error becomes a test
 * failure and an empty result.
 */
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace tv::test {

using namespace video;

namespace {
// The tools silence FFmpeg's logging at start; so do the tests (damaged clips are expected here).
const bool QUIET = (av_log_set_level(AV_LOG_QUIET), true);
}  // namespace

std::optional<Reference> decode_reference(const std::string& path, Keep keep) {
    AVFormatContext* raw = nullptr;
    // On failure FFmpeg frees the context itself, so fmt takes ownership only after a successful
    // open.
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    FormatPtr fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;
    // A file with no video stream, such as an audio-only file, gives a negative index here.
    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    AVStream* st = fmt->streams[index];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    CodecPtr codec(avcodec_alloc_context3(dec));
    if (!codec || avcodec_parameters_to_context(codec.get(), st->codecpar) < 0) return std::nullopt;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), dec, nullptr) < 0) return std::nullopt;

    Reference ref;
    ref.tb = st->time_base;
    // start_time is in AV_TIME_BASE units. For example, 1.47 s with a 1/90000 time base becomes
    // 132300 ticks, so the first frame gets pts 0 and time 0.
    const std::int64_t origin = fmt->start_time == AV_NOPTS_VALUE
                                    ? 0
                                    : av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, st->time_base);
    const Orientation orient = orientation_of(st);
    Converter conv;
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame = make_frame();
    std::vector<std::int64_t> durations;
    // Takes every frame the decoder has ready and unreferences each one so that frame can be
    // filled again. A failed conversion makes the whole reference fail.
    auto drain = [&]() -> bool {
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            RefFrame r;
            r.pts = frame->best_effort_timestamp - origin;
            r.time = r.pts * av_q2d(ref.tb);
            if (keep == Keep::stored ? !to_bgra(conv, frame.get(), r.stored).ok()
                                     : !to_upright(conv, frame.get(), orient, 960, r.upright).ok())
                return false;
            durations.push_back(frame->pkt_duration);
            ref.frames.push_back(std::move(r));
            av_frame_unref(frame.get());
        }
        return true;
    };
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == index) avcodec_send_packet(codec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (!drain()) return std::nullopt;
    }
    // The null packet flushes the decoder, so frames it still holds for reordering come out.
    avcodec_send_packet(codec.get(), nullptr);
    if (!drain()) return std::nullopt;
    // Only the last frame needs its own duration. Every earlier frame ends where the next one
    // starts.
    for (std::size_t i = 0; i < ref.frames.size(); ++i)
        ref.frames[i].end =
            i + 1 < ref.frames.size() ? ref.frames[i + 1].pts : ref.frames[i].pts + durations[i];
    return ref;
}

int Reference::index_at(double t) const {
    if (frames.empty()) return -1;
    // Also catches NaN, because a comparison with NaN is false.
    if (!(t >= 0)) t = 0;
    // t = 1.0 gives k = 600. av_compare_ts compares k/600 s with the frame's ticks exactly,
    // without first converting to double.
    const std::int64_t k = std::llround(t * 600);
    const AVRational per600{1, 600};
    for (std::size_t i = 0; i < frames.size(); ++i)
        if ((i == 0 || av_compare_ts(frames[i].pts, tb, k, per600) <= 0) &&
            av_compare_ts(k, per600, frames[i].end, tb) < 0)
            return static_cast<int>(i);
    return -1;
}

// Only w*4 bytes of each row are compared, so any padding past the width is ignored.
bool same_pixels(const std::uint8_t* a, int a_stride, const std::uint8_t* b, int b_stride, int w,
                 int h) {
    for (int y = 0; y < h; ++y)
        if (std::memcmp(a + static_cast<std::size_t>(y) * a_stride,
                        b + static_cast<std::size_t>(y) * b_stride,
                        static_cast<std::size_t>(w) * 4) != 0)
            return false;
    return true;
}

Bgra pixel(const FrameView& v, int x, int y) {
    const std::uint8_t* p = v.data + static_cast<std::size_t>(y) * v.stride + std::size_t{4} * x;
    return {p[0], p[1], p[2], p[3]};
}

namespace {

// On an error it records a non-fatal failure and returns a default T, which is a null pointer or
// nullopt.
template <class T>
T or_failure(Result<T> r, const std::string& what) {
    if (r.ok()) return std::move(*r);
    ADD_FAILURE() << what << ": " << describe(r.error());
    return T{};
}

}  // namespace

RangeReaderPtr range(const std::string& path, double from, double to) {
    return or_failure(open_range(path, from, to), path);
}

std::optional<FrameView> next(RangeReader& r) {
    return or_failure(next_frame(r), "next frame");
}

GrabberPtr grabber(const std::string& path) {
    return or_failure(open_grabber(path), path);
}

std::optional<FrameView> grab(Grabber& g, double t) {
    // The tv:: qualification calls the library's grab; without it, lookup would find this wrapper
    // and the call would recurse.
    return or_failure(tv::grab(g, t), "grab at " + std::to_string(t));
}

}  // namespace tv::test

// The range reader. The exact-time grabber lives in grabber.cpp.
#include "common/video.h"

#include <algorithm>
#include <cmath>

#include "common/video_decode.h"

namespace tv {

using namespace video;

struct RangeReader {
    Stream s;
    FramePtr frame = make_frame();
    Converter conv;
    Picture pic;
    double from = 0;
    double to = 0;
    bool started = false;
    bool done = false;
    std::string error;
};

void RangeReaderDeleter::operator()(RangeReader* r) const {
    delete r;
}

// Frames within a microsecond of from count as inside the range, as frames within a microsecond
// of to count as outside: times made from rational stream ticks do not land exactly on decimals.
constexpr double TIME_SLACK = 0.000001;

RangeReaderPtr open_range(const std::string& path, double from, double to) {
    std::optional<Stream> s = open_stream(path);
    if (!s) return nullptr;
    RangeReaderPtr r(new RangeReader());
    r->s = std::move(*s);
    r->from = from > 0 ? from : 0;  // also for not-a-number
    r->to = to;
    if (!r->frame) return nullptr;
    return r;
}

std::optional<FrameView> next_frame(RangeReader& r) {
    if (r.done) return std::nullopt;
    auto finish = [&r](std::string error) -> std::optional<FrameView> {
        r.done = true;
        r.error = std::move(error);
        return std::nullopt;
    };
    int error = 0;
    for (;;) {
        Step st;
        if (!r.started) {
            r.started = true;
            // Times before the range are not decoded: start at the keyframe before from.
            const double ticks = std::min((r.from - TIME_SLACK) / av_q2d(r.s.tb), 1e18);
            const std::int64_t aim = r.s.origin + static_cast<std::int64_t>(std::floor(ticks));
            st = r.from > 0 ? seek_before(r.s, aim, 0, r.frame.get(), &error, OnBadPacket::fail)
                            : video::next_frame(r.s, r.frame.get(), &error);
        } else {
            st = video::next_frame(r.s, r.frame.get(), &error);
        }
        if (st == Step::end) return finish({});
        if (st == Step::failed)
            return finish(error == AVERROR(ERANGE) ? "the frame size is too large"
                                                   : error_text(error));
        const double t = seconds(r.s, frame_pts(r.frame.get()));
        if (t < r.from - TIME_SLACK) continue;
        if (!(t < r.to - TIME_SLACK)) return finish({});
        if (!to_bgra(r.conv, r.frame.get(), r.pic))
            return finish("the frame cannot be converted to BGRA");
        av_frame_unref(r.frame.get());
        return FrameView{r.pic.data.get(), r.pic.width, r.pic.height, r.pic.stride, t};
    }
}

const std::string& range_error(const RangeReader& r) {
    return r.error;
}

}  // namespace tv

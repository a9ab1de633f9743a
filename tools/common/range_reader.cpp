// The range reader. The exact-time grabber lives in grabber.cpp.
#include "common/video.h"

#include <algorithm>
#include <cmath>

#include "common/video_decode.h"

namespace tv {

using namespace video;

// Reader state: started is set by the first next_frame call, which seeks; done makes every later
// call give nullopt.
struct RangeReader {
    Stream s;
    FramePtr frame = make_frame();
    Converter conv;
    Picture pic;
    double from = 0;
    double to = 0;
    bool started = false;
    bool done = false;
};

void RangeReaderDeleter::operator()(RangeReader* r) const {
    delete r;
}

Result<RangeReaderPtr> open_range(const std::string& path, double from, double to) {
    Result<Stream> s = open_stream(path);
    if (!s.ok()) return s.error();
    RangeReaderPtr r(new RangeReader());
    r->s = std::move(*s);
    r->from = from > 0 ? from : 0;  // also for not-a-number
    r->to = to;
    // The frame is allocated with the reader, so a failed allocation is reported here and not on
    // the first read.
    if (!r->frame) return Error{Stage::open, error_text(AVERROR(ENOMEM))};
    return r;
}

Result<std::optional<FrameView>> next_frame(RangeReader& r) {
    if (r.done) return std::nullopt;
    for (;;) {
        Result<Step> st = Step::end;
        if (!r.started) {
            r.started = true;
            // Times before the range are not decoded: start at the keyframe before from.
            const double ticks = std::min((r.from - TIME_SLACK) / av_q2d(r.s.tb), 1e18);
            // The cap at 1e18 keeps the cast to int64 defined for a huge from; floor keeps aim at
            // or before from.
            const std::int64_t aim = r.s.origin + static_cast<std::int64_t>(std::floor(ticks));
            // A from of 0 decodes from the stream's start without seeking.
            st = r.from > 0 ? seek_before(r.s, aim, 0, r.frame.get(), OnBadPacket::fail)
                            : video::next_frame(r.s, r.frame.get());
        } else {
            st = video::next_frame(r.s, r.frame.get());
        }
        if (!st.ok() || *st == Step::end) {
            r.done = true;
            if (!st.ok()) return st.error();
            return std::nullopt;
        }
        const double t = seconds(r.s, frame_pts(r.frame.get()));
        // Frames between the keyframe and from are decoded only to reach from.
        if (t < r.from - TIME_SLACK) continue;
        // Written negated so that a not-a-number to ends the range at once.
        if (!(t < r.to - TIME_SLACK)) {
            r.done = true;
            return std::nullopt;
        }
        if (Status converted = to_bgra(r.conv, r.frame.get(), r.pic); !converted.ok()) {
            r.done = true;
            converted.error().time = t;
            return converted.error();
        }
        // The decoded frame is released, but the view stays valid because it points into pic.
        av_frame_unref(r.frame.get());
        return FrameView{r.pic.data.get(), r.pic.width, r.pic.height, r.pic.stride, t};
    }
}

}  // namespace tv

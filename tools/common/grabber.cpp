// The exact-time grabber: the picture displayed at a time, upright, at most max_side pixels a side
// (GRAB_SIDE unless opened with another).
//
// The decoder keeps its place between calls. A time ahead of it is reached by decoding on, unless
// a keyframe lies well before the time (then a seek is cheaper). A time behind it is reached by
// seeking to the keyframe before it and decoding forward, keeping the pictures that the next
// requests of a decreasing list will want (the list's step is read from the last two requests), so
// that a backward list decodes each GOP about once. Kept pictures are the scaled, upright ones, in
// a cache bounded by count and bytes; what falls out of it is decoded again when asked for.
//
// Times: t is rounded to the nearest 1/600 s and counted from the file's start, like the range
// reader's times. A frame is displayed from its presentation time until the next frame's; the last
// one for its own duration, after which there is no picture. The first frame is also the picture
// for the times before it.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "common/video.h"
#include "common/video_decode.h"

namespace tv {

using namespace video;

namespace {

constexpr std::size_t CACHE_BYTES = std::size_t{256} << 20;
constexpr int CACHE_PICTURES = 300;
constexpr int FORWARD_PICTURES = 4;      // kept while times increase: only a repeat can use them
constexpr std::size_t MAX_SLOTS = 4000;  // frame times remembered since the last seek
constexpr double LATEST_TIME = 1e9;      // seconds; larger times are clamped (no video is longer)
constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min();

struct Slot {
    std::int64_t pts = 0;
    std::int64_t end = 0;  // the next frame's pts, or pts + duration for the last frame
    Picture pic;           // empty unless kept
};

}  // namespace

struct Grabber {
    Stream s;
    int box = GRAB_SIDE;  // the longest side of a picture
    Orientation orient;
    Converter conv;
    FramePtr held = make_frame();  // the latest decoded frame; its end is not known yet
    FramePtr next = make_frame();
    bool has_held = false;
    std::int64_t first_pts = NONE;
    std::int64_t stream_end = std::numeric_limits<std::int64_t>::max();
    std::deque<Slot> slots;      // frames decoded since the last seek, in presentation order
    std::vector<Picture> spare;  // memory of dropped pictures, for the next ones
    std::size_t kept_bytes = 0;
    int kept = 0;
    std::int64_t frame_gap = 0;  // the latest distance between two frames, in ticks
    std::int64_t key_gap = 0;    // the largest distance between two keyframes seen
    std::int64_t last_key = NONE;
    std::int64_t last_request = NONE;
    std::int64_t step = 0;  // how far the latest request went back from the one before, or 0
    double hint = 0;        // from expect_step, for the next request only
};

void GrabberDeleter::operator()(Grabber* g) const {
    delete g;
}

namespace {

std::int64_t ticks(const Grabber& g, double secs) {
    return std::max<std::int64_t>(
        1, av_rescale_q(std::llround(secs * 1000000), AV_TIME_BASE_Q, g.s.tb));
}

std::int64_t duration_of(const Grabber& g, const AVFrame* f) {
    if (f->pkt_duration > 0) return f->pkt_duration;
    if (g.frame_gap > 0) return g.frame_gap;
    const AVRational rate = g.s.fmt->streams[g.s.index]->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), g.s.tb));
    return 1;
}

void note_keyframe(Grabber& g, const AVFrame* f) {
    if (!(f->key_frame || f->pict_type == AV_PICTURE_TYPE_I)) return;
    const std::int64_t pts = frame_pts(f);
    if (g.last_key != NONE && pts > g.last_key) g.key_gap = std::max(g.key_gap, pts - g.last_key);
    g.last_key = pts;
}

void drop_picture(Grabber& g, Slot& sl) {
    if (!sl.pic.data) return;
    g.kept_bytes -= sl.pic.capacity;
    g.kept -= 1;
    // Kept and spare pictures together never outgrow the cache's bounds.
    g.spare.push_back(std::move(sl.pic));
    sl.pic = {};
}

void forget_slots(Grabber& g) {
    for (Slot& sl : g.slots) drop_picture(g, sl);
    g.slots.clear();
}

// Makes room for one more picture of the given size by dropping the kept pictures farthest from
// the time asked for.
void make_room(Grabber& g, std::size_t bytes, std::int64_t tt) {
    const int most = g.step > 0 ? CACHE_PICTURES : FORWARD_PICTURES;
    while (g.kept > 0 && (g.kept + 1 > most || g.kept_bytes + bytes > CACHE_BYTES)) {
        Slot* far = nullptr;
        std::int64_t far_distance = -1;
        for (Slot& sl : g.slots) {
            if (!sl.pic.data) continue;
            const std::int64_t d = sl.pts > tt ? sl.pts - tt : tt - sl.pts;
            if (d > far_distance) {
                far_distance = d;
                far = &sl;
            }
        }
        if (!far) break;
        drop_picture(g, *far);
    }
}

// The pictures the cache can hold at this stream's picture size.
int cache_capacity(const Grabber& g) {
    const AVCodecParameters* par = g.s.fmt->streams[g.s.index]->codecpar;
    const auto [w, h] = fit_within(std::max(par->width, 1), std::max(par->height, 1), g.box);
    const std::size_t each = static_cast<std::size_t>((4 * w + 63) / 64 * 64) * h;
    return static_cast<int>(std::clamp<std::size_t>(CACHE_BYTES / each, 1, CACHE_PICTURES));
}

Status keep_picture(Grabber& g, Slot& sl, const AVFrame* f, std::int64_t tt) {
    Picture pic;
    if (!g.spare.empty()) {
        pic = std::move(g.spare.back());
        g.spare.pop_back();
    }
    if (Status converted = to_upright(g.conv, f, g.orient, g.box, pic); !converted.ok()) {
        converted.error().time = seconds(g.s, frame_pts(f));
        return converted;
    }
    make_room(g, pic.capacity, tt);
    g.kept_bytes += pic.capacity;
    g.kept += 1;
    sl.pic = std::move(pic);
    return ok_status();
}

std::optional<FrameView> view(const Grabber& g, const Slot& sl) {
    return FrameView{sl.pic.data.get(), sl.pic.width, sl.pic.height, sl.pic.stride,
                     seconds(g.s, sl.pts)};
}

Slot* find_slot(Grabber& g, std::int64_t tt) {
    auto it = std::upper_bound(g.slots.begin(), g.slots.end(), tt,
                               [](std::int64_t t, const Slot& sl) { return t < sl.pts; });
    if (it == g.slots.begin()) return nullptr;
    --it;
    return tt < it->end ? &*it : nullptr;
}

// Which frames before tt a backward list will ask for next: those whose display span holds one
// of tt - step, tt - 2 step, ... (with a 1/600 s margin, as listed times are rounded to it), as
// long as the cache can still hold them when their turn comes.
struct KeepRule {
    std::int64_t tt = 0;
    std::int64_t step = 0;  // 0: keep only the picture asked for
    std::int64_t slack = 0;
    std::int64_t spacing = 1;
    int capacity = 1;

    bool operator()(std::int64_t pts, std::int64_t end) const {
        if (step <= 0 || pts >= tt) return false;
        if ((tt - pts) / spacing >= capacity - 1) return false;  // dropped before its turn
        if (step <= spacing) return true;
        const std::int64_t j = (tt - pts + slack) / step;
        return j >= 1 && tt - j * step - slack < end;
    }
};

// Decodes on from the held frame until the frame displayed at tt, keeping the pictures keep asks
// for. The held frame is at or before tt. A decoder that fails ends the stream there: the held
// frame is the last one, and the failure is the answer when it comes before tt's frame.
using Grab = Result<std::optional<FrameView>>;
Grab decode_to(Grabber& g, std::int64_t tt, const KeepRule& keep) {
    while (g.has_held) {
        const std::int64_t hp = frame_pts(g.held.get());
        const Result<Step> st = next_frame(g.s, g.next.get(), OnBadPacket::skip);
        const bool last = !st.ok() || *st != Step::frame;
        std::int64_t end = 0;
        if (last) {
            end = hp + duration_of(g, g.held.get());
            g.stream_end = end;
        } else {
            const std::int64_t np = frame_pts(g.next.get());
            if (np <= hp) {  // a repeated or out-of-order time: the earlier frame stands
                av_frame_unref(g.next.get());
                continue;
            }
            end = np;
            g.frame_gap = np - hp;
        }
        note_keyframe(g, g.held.get());
        if (g.slots.size() >= MAX_SLOTS) {
            drop_picture(g, g.slots.front());
            g.slots.pop_front();
        }
        Slot& sl = g.slots.emplace_back(Slot{hp, end, {}});
        const bool answer = hp <= tt && tt < end;
        Status kept = ok_status();
        if (answer || keep(hp, end)) kept = keep_picture(g, sl, g.held.get(), tt);
        av_frame_unref(g.held.get());
        if (last) {
            g.has_held = false;
        } else {
            std::swap(g.held, g.next);
        }
        if (answer) {
            if (!kept.ok()) return kept.error();
            return view(g, sl);
        }
        if (!st.ok() && tt >= end) {
            Error e = st.error();
            e.time = seconds(g.s, tt);
            return e;
        }
    }
    return std::nullopt;
}

// Seeks to the keyframe at or before tt and decodes forward to it.
Grab refill(Grabber& g, std::int64_t tt) {
    forget_slots(g);
    g.has_held = false;
    g.last_key = NONE;
    Result<Step> st =
        seek_before(g.s, tt, std::max(g.key_gap, ticks(g, 1.0)), g.held.get(), OnBadPacket::skip);
    if (!st.ok()) {
        st.error().time = seconds(g.s, tt);
        return st.error();
    }
    if (*st != Step::frame) return std::nullopt;
    g.has_held = true;
    // Only after a rewind to a stream whose first decodable frame comes late.
    tt = std::max(tt, frame_pts(g.held.get()));
    const KeepRule keep{tt, g.step, ticks(g, 1.0 / 600) + 1, std::max<std::int64_t>(g.frame_gap, 1),
                        cache_capacity(g)};
    return decode_to(g, tt, keep);
}

// A time ahead of the decoder: decoding on is cheaper than a seek unless a keyframe lies well
// before the time.
bool seek_is_cheaper(Grabber& g, std::int64_t tt) {
    if (g.s.untimed) return false;  // a seek there is a rewind to the start
    const std::int64_t here = frame_pts(g.held.get());
    if (tt - here <= ticks(g, 1.0)) return false;
    if (key_between(g.s, here + 8 * std::max<std::int64_t>(g.frame_gap, 1), tt)) return true;
    // An index that reaches tt has shown every keyframe: there is none to seek to.
    AVStream* st = g.s.fmt->streams[g.s.index];
    const int entries = avformat_index_get_entries_count(st);
    if (entries > 0 && avformat_index_get_entry(st, entries - 1)->timestamp >= tt) return false;
    return tt - here > std::max(g.key_gap, ticks(g, 2.0));
}

}  // namespace

Result<GrabberPtr> open_grabber(const std::string& path, int max_side) {
    Result<Stream> s = open_stream(path);
    if (!s.ok()) return s.error();
    GrabberPtr g(new Grabber());
    g->s = std::move(*s);
    g->box = std::max(max_side, 1);
    if (!g->held || !g->next) return Error{Stage::open, error_text(AVERROR(ENOMEM))};
    g->orient = orientation_of(g->s.fmt->streams[g->s.index]);
    const Result<Step> first = next_frame(g->s, g->held.get(), OnBadPacket::skip);
    if (!first.ok()) return first.error();
    if (*first != Step::frame) return Error{Stage::decode, "no frame can be decoded"};
    g->has_held = true;
    g->first_pts = frame_pts(g->held.get());
    return g;
}

Result<std::optional<FrameView>> grab(Grabber& g, double t) {
    if (!(t >= 0)) t = 0;  // also not-a-number
    t = std::min(t, LATEST_TIME);
    std::int64_t tt = g.s.origin + ticks_from_600(g.s, std::llround(t * 600));
    tt = std::max(tt, g.first_pts);
    g.step = g.last_request != NONE && g.last_request > tt ? g.last_request - tt : 0;
    if (g.hint < 0) g.step = ticks(g, std::min(-g.hint, LATEST_TIME));
    g.hint = 0;
    g.last_request = tt;
    if (tt >= g.stream_end) return std::nullopt;

    if (Slot* sl = find_slot(g, tt)) {
        if (sl->pic.data) return view(g, *sl);
        return refill(g, tt);
    }
    if (g.has_held && tt >= frame_pts(g.held.get())) {
        if (seek_is_cheaper(g, tt)) return refill(g, tt);
        return decode_to(g, tt, KeepRule{});
    }
    return refill(g, tt);
}

void expect_step(Grabber& g, double step) {
    g.hint = std::isfinite(step) ? step : 0;
}

}  // namespace tv

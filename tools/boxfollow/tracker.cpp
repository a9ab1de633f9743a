#include "boxfollow/tracker.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

namespace tv::boxfollow {

namespace {

// CSRT cannot start on a box of a few pixels (it throws); such a box is followed through a box of
// at least this many pixels around it, and reported at its own size.
constexpr double MIN_SIDE = 12;

// A proposal is not taken when it looks like nothing of the target (confidence at most this),
// or when it strays from the target's course and does not look clearly like it: CSRT slides onto
// whatever covers its target (on the crossing scene, onto the other person, at 0.2 box sizes off
// course in one picture and a confidence of 0.59), while an unhindered target keeps its course
// within a few hundredths of its size per picture at one-frame steps.
constexpr double GONE_CONF = 0.05;
constexpr double OFF_COURSE = 0.15;
constexpr double COURSE_CONF = 0.7;
// While the target was last seen only in part (going behind something), a proposal this far off
// course is not taken however well it scores: the look ignores colour, so a passer-by of similar
// build scores as well as the target (on opencv-doc's street video the box went from a man behind
// a sign, conf 0.5, onto a man in black 0.6 box sizes off course in one picture, conf 1). A target
// in plain view may turn sharply: the fast composite's bounces go further off course than this.
// Measured in box widths across and heights along, as `on_course` does: a man's box is about
// three times as tall as wide, and on the street video the box of a man walking away behind a
// larger one (conf 0.63) went over to the other man in one picture 0.47 off course that way, 0.25
// in box heights alone. Such a jump also starts a contest: the two overlap, and a restart there
// would be a guess between them.
constexpr double JUMP_LIMIT = 0.35;
// The course: the motion per tracked picture, the least-squares line through the centres of the
// boxes seen whole (and uncontested) over the last COURSE_SPAN seconds. CSRT's boxes are whole
// pixels: on the look-alike scene (25 pictures a second, a target going 2 px a picture, pictures
// 10 to 60) half of the newest move plus half of the course before, as it was, read 1.68 to
// 2.65 px (sd 0.22), the line through five centres 1.74 to 2.22 (sd 0.12), through ten (0.4 s)
// 1.87 to 2.07 (sd 0.04). The box of a target seen in part is put on this course (`coasted`), so
// its error grows with the time hidden: with five centres a face half covered for 27 pictures was
// shown 16 px too high (lowest IoU 0.76 to 0.65), with ten 0.75. On the street video (10 pictures
// a second) 4, 6 and 10 centres gave the same counts; 15 ended the dark-jacket man 10 s early.
constexpr double COURSE_SPAN = 0.4;
// The most centres the course holds (COURSE_SPAN at 60 pictures a second).
constexpr int COURSE_MAX = 24;
// While the target is only partly seen (its confidence from one side of its look, PART_CONF at
// most), the course is kept as it was at the last sighting of its whole look, and a box more than
// PART_STRAY (box widths across, heights along) from where that course puts it has gone over to
// whatever covers the target. A look-alike passing in front, a little lower and larger, took the
// box at 0.18 to 0.24 off the course, then dragged it further, at a partial confidence of 0.33 to
// 0.43 (the rival check does not fire: the mirrored twin scores 0.61 at most on the look); a
// target half hidden behind something stayed within 0.05 on the composite scenes and 0.16 on the
// street video.
constexpr double PART_STRAY = 0.2;
// The target may go faster along that course than it read, up to PART_SPEEDUP times: CSRT trails a
// walker for a few pictures after a start, and a contest holds the course it had, so the course
// can read low. On the street video a woman going 5.2 px a picture on a held course of 3.5 was
// let go after three pictures seen in part (0.205 off); allowing her up to twice the speed kept
// her 1.7 s longer, and one man 0.8 s. A slower target is not allowed for: the look-alike of the
// passing composite drags the box back along the course, and allowing down to 0.8 of the speed
// ended that pass at 3.2 s of 5.
constexpr double PART_SPEEDUP = 2;
// While paused, a match near the last sighting this good restarts the tracker there. Well above
// what a look-alike reaches: the mirrored twin of the crossing scene scored up to 0.61 and the
// bare background left behind by a fast target 0.58 (raw scores), a visible target 0.72 to 0.8
// at the median. A restart on the wrong thing is worse than staying paused.
constexpr double RESUME_CONF = 0.8;
// The refreshed look alone is no proof that the target is there: it learns whatever the box sits
// on while the confidence is high. On the street video a box left on a lamp post scored 0.99
// against it for 15 s while the seed's look scored 0.28 to 0.30 there (0.37 to 0.95 on the man).
// A box where the seed's look scores this or less is reported at PAUSED_CONF at most, so 0.5 s of
// it ends the pass.
constexpr double SEED_FLOOR = 0.34;
// The most a paused tracker reports: below the pass's LOW_CONF, so 0.5 s of pause ends the pass.
constexpr double PAUSED_CONF = 0.2;
// The search reaches this many box sizes past each side of where the course puts the target.
constexpr double SEARCH_REACH = 1.0;
constexpr std::array<double, 3> SEARCH_SCALES = {0.9, 1.0, 1.1};
// The refreshed look follows slow changes (turning, light) and is refreshed only while the
// target is plainly there, by this share per picture.
constexpr double REFRESH_CONF = 0.7;
constexpr double REFRESH_RATE = 0.05;
// A look-alike beside the target: a match of the refreshed look (plain correlation) of at least
// RIVAL_SCORE whose centre is at least RIVAL_APART box widths from the box's, within RIVAL_REACH
// widths to either side and RIVAL_RISE heights above or below, with the correlation falling to
// RIVAL_DIP or less on the way from the box to it (else it is more of the target, such as a coat
// wider than the box). On opencv-doc's street video a man walking past the target scored 0.7 to
// 0.91 there with the correlation between the two at -0.4 to 0.06; the pavement, cones and posts
// beside a lone man 0.54 to 0.6.
constexpr double RIVAL_SCORE = 0.7;
constexpr double RIVAL_APART = 0.5;
constexpr double RIVAL_REACH = 1.5;
constexpr double RIVAL_RISE = 0.5;
constexpr double RIVAL_DIP = 0.4;
// While a look-alike is beside it (and CONTEST_HOLD seconds after: while two people overlap,
// neither stands beside the other), the target keeps the course it had before: CSRT's box goes
// over to whichever of the two fits its model better, and the look cannot tell two men in dark
// jackets and jeans apart. A box whose move over the last DRIFT_SPAN seconds is more than
// DRIFT_LIMIT (box widths across, heights along) off what that course gives has left the target:
// the tracker pauses, and restarts only once the two stand apart; the course and the look are not
// refreshed meanwhile. On the street video a man's box kept within 0.28 of his course over 54
// pictures beside others, and was 0.67 off in the picture it went over to a man crossing him the
// other way. Both windows were measured on that video's 10 pictures a second (5 and 3 pictures)
// and hold as times at the 25 a second of the composite scenes (about 12 and 8 pictures).
constexpr double CONTEST_HOLD = 0.5;
constexpr double DRIFT_SPAN = 0.3;
// The most pictures the drift window holds (0.3 s at 50 pictures a second).
constexpr int RECENT_MAX = 16;
constexpr double DRIFT_LIMIT = 0.5;
// Size smoothing (level and trend of log width and log height): measured on the constant-size and
// the pan-and-zoom scenes, 0.3 and 0.1 cut the frame-to-frame size change to about a third
// without visible lag on a zoom of 0.8 % per frame.
constexpr double SIZE_LEVEL = 0.3;
constexpr double SIZE_TREND = 0.1;

// The centres (pixels) of the last boxes seen whole, each with the number of the picture it was
// seen on, newest last; and a move off the course taken while the target was plainly seen, which
// the next move either repeats (the target turned) or not.
struct Course {
    std::array<cv::Point2d, COURSE_MAX> at{};
    std::array<long, COURSE_MAX> picture{};
    int n = 0;
    std::optional<cv::Point2d> turn;  // that move
    cv::Point2d turn_at;              // the centre it led to
    long turn_picture = 0;
    // A contest held the course while the target moved on (`held`): the centres from before it
    // are dropped at the next one added, and the course it held is kept until `refill` is over,
    // REFILL_CENTRES new centres later. A line through the old centres and one new one gives the
    // mean motion over the whole contest: on the street video a man standing still, then walking
    // away at 5 px a picture, read 0.6 px a picture; two new centres alone read (2, 6) px for a
    // man going (6, 3) whose box CSRT had left a picture behind, and lost him when it caught up.
    bool held = false;
    bool refill = false;
};

constexpr int REFILL_CENTRES = 3;

// Keeps only the newest `keep` centres.
void course_keep(Course& c, int keep) {
    const int drop = std::max(0, c.n - keep);
    std::rotate(c.at.begin(), c.at.begin() + drop, c.at.begin() + c.n);
    std::rotate(c.picture.begin(), c.picture.begin() + drop, c.picture.begin() + c.n);
    c.n -= drop;
}

// Adds a centre, keeping at most `span` (at least 2).
void course_add(Course& c, long picture, const cv::Point2d& centre, int span) {
    course_keep(c, std::clamp(span, 2, COURSE_MAX) - 1);
    c.at[c.n] = centre;
    c.picture[c.n] = picture;
    ++c.n;
}

// The least-squares slope of the centres against their picture numbers, pixels per picture; zero
// until two pictures are held.
cv::Point2d course_velocity(const Course& c) {
    if (c.n < 2) return {0, 0};
    double mt = 0;
    cv::Point2d mp(0, 0);
    for (int i = 0; i < c.n; ++i) {
        mt += static_cast<double>(c.picture[i]);
        mp += c.at[i];
    }
    mt /= c.n;
    mp /= c.n;
    double stt = 0;
    cv::Point2d stp(0, 0);
    for (int i = 0; i < c.n; ++i) {
        const double dt = static_cast<double>(c.picture[i]) - mt;
        stt += dt * dt;
        stp += dt * (c.at[i] - mp);
    }
    return stt > 0 ? stp / stt : cv::Point2d(0, 0);
}

struct SizeFilter {
    bool ready = false;
    std::array<double, 2> level{}, trend{};
};

void size_reset(SizeFilter& f, double w, double h) {
    f.ready = true;
    f.level = {std::log(w), std::log(h)};
    f.trend = {0, 0};
}

// Returns the smoothed (w, h).
std::array<double, 2> size_update(SizeFilter& f, double w, double h) {
    if (!f.ready) size_reset(f, w, h);
    const std::array<double, 2> z = {std::log(w), std::log(h)};
    for (int i = 0; i < 2; ++i) {
        const double predicted = f.level[i] + f.trend[i];
        const double level = SIZE_LEVEL * z[i] + (1 - SIZE_LEVEL) * predicted;
        f.trend[i] = SIZE_TREND * (level - f.level[i]) + (1 - SIZE_TREND) * f.trend[i];
        f.level[i] = level;
    }
    return {std::exp(f.level[0]), std::exp(f.level[1])};
}

// Pixel rectangle of a box on a w x h picture.
cv::Rect2d to_pixels(const Box& b, int w, int h) {
    return {b.x * w, b.y * h, b.w * w, b.h * h};
}

Box from_pixels(const cv::Rect2d& r, int w, int h) {
    return {r.x / w, r.y / h, r.width / w, r.height / h};
}

// Whole pixels, at least 1 x 1; the caller checks that it overlaps the picture.
cv::Rect round_rect(const cv::Rect2d& r) {
    const int x0 = static_cast<int>(std::floor(r.x));
    const int y0 = static_cast<int>(std::floor(r.y));
    const int x1 = std::max(x0 + 1, static_cast<int>(std::ceil(r.x + r.width)));
    const int y1 = std::max(y0 + 1, static_cast<int>(std::ceil(r.y + r.height)));
    return {x0, y0, x1 - x0, y1 - y0};
}

bool finite_box(const Box& b) {
    return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h) &&
           b.w > 0 && b.h > 0;
}

// A 3 x 3 blur of sigma 1: a shift of one or two template pixels still correlates.
void soften(cv::Mat& m) {
    cv::GaussianBlur(m, m, cv::Size(3, 3), 1.0, 1.0, cv::BORDER_REPLICATE);
}

// The centre weight of a template pixel: a Gaussian of sigma LOOK_SIGMA (a share of the side)
// around the centre. A box's corners hold background that changes as the target moves (on the
// composite scenes the plain correlation of a visible face fell to 0.13 at the 5th percentile,
// the weighted one to 0.53, while unrelated background stayed at 0.32 at the 95th).
constexpr double LOOK_SIGMA = 0.25;

const cv::Mat& look_weights() {
    static const cv::Mat w = [] {
        cv::Mat m(TEMPLATE_SIDE, TEMPLATE_SIDE, CV_32FC1);
        for (int y = 0; y < TEMPLATE_SIDE; ++y)
            for (int x = 0; x < TEMPLATE_SIDE; ++x) {
                const double u = (x + 0.5) / TEMPLATE_SIDE - 0.5;
                const double v = (y + 0.5) / TEMPLATE_SIDE - 0.5;
                m.at<float>(y, x) =
                    static_cast<float>(std::exp(-(u * u + v * v) / (2 * LOOK_SIGMA * LOOK_SIGMA)));
            }
        return m;
    }();
    return w;
}

// Weighted correlation over two equally sized float patches (any channel count), each channel
// with its own weighted mean removed. Two flat patches match (1); one flat patch against a
// textured one does not (0).
double weighted_ncc(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w) {
    const int ch = a.channels();
    std::array<double, 4> ma{}, mb{};
    double sw = 0;
    for (int r = 0; r < a.rows; ++r) {
        const float* pa = a.ptr<float>(r);
        const float* pb = b.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        for (int c = 0; c < a.cols; ++c) {
            sw += pw[c];
            for (int k = 0; k < ch; ++k) {
                ma[k] += pw[c] * pa[c * ch + k];
                mb[k] += pw[c] * pb[c * ch + k];
            }
        }
    }
    if (!(sw > 0)) return 0;
    for (int k = 0; k < ch; ++k) {
        ma[k] /= sw;
        mb[k] /= sw;
    }
    double sab = 0, saa = 0, sbb = 0;
    for (int r = 0; r < a.rows; ++r) {
        const float* pa = a.ptr<float>(r);
        const float* pb = b.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        for (int c = 0; c < a.cols; ++c)
            for (int k = 0; k < ch; ++k) {
                const double da = pa[c * ch + k] - ma[k], db = pb[c * ch + k] - mb[k];
                sab += pw[c] * da * db;
                saa += pw[c] * da * da;
                sbb += pw[c] * db * db;
            }
    }
    // Below one grey level of spread on average a patch counts as flat.
    const double flat = 1.0 * sw * ch;
    const bool fa = saa < flat, fb = sbb < flat;
    if (fa || fb) return fa && fb ? 1 : 0;
    return sab / std::sqrt(saa * sbb);
}

// A picture region resampled to size, as float, softened.
cv::Mat resampled(const cv::Mat& picture, const cv::Rect& px, cv::Size size) {
    cv::Mat small, out;
    cv::resize(picture(px), small, size, 0, 0, cv::INTER_AREA);
    small.convertTo(out, CV_MAKETYPE(CV_32F, picture.channels()));
    soften(out);
    return out;
}

}  // namespace

struct Tracker {
    Box seed;
    Box good;   // the last box the appearance check accepted, at CSRT's size
    Box shown;  // the last reported box
    cv::Ptr<cv::TrackerCSRT> csrt;
    bool paused = false;              // CSRT not fed; searching near `good`
    int unseen = 0;                   // pictures since `good`, while paused
    double seen_conf = 1;             // the confidence at `good`
    double vx = 0, vy = 0;            // the course, in pixels per tracked picture
    bool course = false;              // vx, vy hold at least one move
    Course line;                      // what vx, vy are measured from
    long pictures = 0;                // pictures given so far
    cv::Mat seed_look, recent_look;   // sample_patch of the target (colour)
    double shrinkx = 1, shrinky = 1;  // reported box / CSRT's box, below 1 for tiny seeds
    SizeFilter size;
    int contest = 0;                       // pictures left of the current contest (0: none)
    std::array<Box, RECENT_MAX> recent{};  // the last accepted boxes, newest last
    int recent_n = 0;                      // how many of them are held
    std::optional<double> last_time;       // the time of the previous picture
    double gap = 0.1;                      // the time between the last two pictures
    Box plain;                             // the last accepted box with the whole look seen
    int partial = 0;                       // pictures accepted since `plain`
};

void TrackerDeleter::operator()(Tracker* t) const {
    delete t;
}

TrackerPtr new_tracker(const Box& seed) {
    TrackerPtr t(new Tracker);
    t->seed = seed;
    t->good = seed;
    t->plain = seed;
    t->recent.back() = seed;
    t->recent_n = 1;
    t->shown = seed;
    return t;
}

cv::Mat sample_patch(const cv::Mat& picture, const Box& box) {
    if (picture.empty() || !finite_box(box)) return {};
    const cv::Rect whole(0, 0, picture.cols, picture.rows);
    const cv::Rect px = round_rect(to_pixels(box, picture.cols, picture.rows)) & whole;
    if (px.empty()) return {};
    return resampled(picture, px, cv::Size(TEMPLATE_SIDE, TEMPLATE_SIDE));
}

namespace {

// The score with the box exactly where it is, of the template's region `part` (template pixels)
// against the same share of the box.
double score_at(const cv::Mat& picture, const Box& box, const cv::Mat& templ,
                const cv::Rect& part = cv::Rect(0, 0, TEMPLATE_SIDE, TEMPLATE_SIDE)) {
    const int width = picture.cols, height = picture.rows;
    const cv::Rect2d whole = to_pixels(box, width, height);
    const double ux = whole.width / TEMPLATE_SIDE, uy = whole.height / TEMPLATE_SIDE;
    const cv::Rect2d full(whole.x + part.x * ux, whole.y + part.y * uy, part.width * ux,
                          part.height * uy);
    const cv::Rect2d seen = full & cv::Rect2d(0, 0, width, height);
    if (seen.width <= 0 || seen.height <= 0) return 0;
    const double inside = (seen.width * seen.height) / (full.width * full.height);

    // The part of the template that corresponds to the visible part of the box.
    const double sx = part.width / full.width, sy = part.height / full.height;
    cv::Rect tr(static_cast<int>(std::lround((seen.x - full.x) * sx)),
                static_cast<int>(std::lround((seen.y - full.y) * sy)),
                static_cast<int>(std::lround(seen.width * sx)),
                static_cast<int>(std::lround(seen.height * sy)));
    tr &= cv::Rect(0, 0, part.width, part.height);
    if (tr.width < 2 || tr.height < 2) return 0;
    const cv::Rect px = round_rect(seen) & cv::Rect(0, 0, width, height);
    if (px.empty()) return 0;
    const cv::Mat patch = resampled(picture, px, tr.size());
    const cv::Rect in_templ = tr + part.tl();
    return std::clamp(weighted_ncc(patch, templ(in_templ), look_weights()(in_templ)), -1.0, 1.0) *
           std::clamp(inside, 0.0, 1.0);
}

}  // namespace

double patch_score(const cv::Mat& picture, const Box& box, const cv::Mat& templ) {
    if (picture.empty() || templ.empty() || !finite_box(box)) return 0;
    if (templ.channels() != picture.channels()) return 0;
    double best = -1;
    for (const int dy : {-SCORE_SHIFT, 0, SCORE_SHIFT})
        for (const int dx : {-SCORE_SHIFT, 0, SCORE_SHIFT}) {
            const Box b{box.x + dx * box.w / TEMPLATE_SIDE, box.y + dy * box.h / TEMPLATE_SIDE,
                        box.w, box.h};
            best = std::max(best, score_at(picture, b, templ));
        }
    return best;
}

double part_score(const cv::Mat& picture, const Box& box, const cv::Mat& templ) {
    if (picture.empty() || templ.empty() || !finite_box(box)) return 0;
    if (templ.channels() != picture.channels()) return 0;
    constexpr int SIDE = TEMPLATE_SIDE, PART = static_cast<int>(PART_SHARE * TEMPLATE_SIDE);
    double best = -1;
    for (const cv::Rect part : {cv::Rect(0, 0, SIDE, PART), cv::Rect(0, SIDE - PART, SIDE, PART),
                                cv::Rect(0, 0, PART, SIDE), cv::Rect(SIDE - PART, 0, PART, SIDE)})
        for (const int dy : {-SCORE_SHIFT, 0, SCORE_SHIFT})
            for (const int dx : {-SCORE_SHIFT, 0, SCORE_SHIFT}) {
                const Box b{box.x + dx * box.w / SIDE, box.y + dy * box.h / SIDE, box.w, box.h};
                best = std::max(best, score_at(picture, b, templ, part));
            }
    return best;
}

double part_calibrated(double score) {
    if (!(score > PART_BACKGROUND)) return 0;
    return std::min(1.0, (score - PART_BACKGROUND) / (PART_SURE - PART_BACKGROUND));
}

double calibrated(double score) {
    if (!(score > SCORE_BACKGROUND)) return 0;
    return std::min(1.0, (score - SCORE_BACKGROUND) / (SCORE_SURE - SCORE_BACKGROUND));
}

namespace {

// The box grown to at least MIN_SIDE pixels around its centre: what CSRT follows and what the
// look is taken from (a patch of a pixel or two has no look).
Box look_box(const Box& b, int width, int height) {
    const double w = std::max(b.w, MIN_SIDE / width), h = std::max(b.h, MIN_SIDE / height);
    return {b.x + b.w / 2 - w / 2, b.y + b.h / 2 - h / 2, w, h};
}

Box shrunk_to(const Box& look, const Tracker& t) {
    const double w = look.w * t.shrinkx, h = look.h * t.shrinky;
    return {look.x + look.w / 2 - w / 2, look.y + look.h / 2 - h / 2, w, h};
}

// The confidence that the target is under b: its whole look, or, capped at PART_CONF, one side of
// it (a target half hidden behind something is still there).
double look_conf(const Tracker& t, const cv::Mat& bgr, const Box& b) {
    const Box l = look_box(b, bgr.cols, bgr.rows);
    const double seed = patch_score(bgr, l, t.seed_look);
    if (seed <= SEED_FLOOR)
        return std::min(calibrated(patch_score(bgr, l, t.recent_look)), PAUSED_CONF);
    const double whole = calibrated(std::max(seed, patch_score(bgr, l, t.recent_look)));
    if (whole >= PART_CONF) return whole;
    const double part =
        calibrated(std::max(part_score(bgr, l, t.seed_look), part_score(bgr, l, t.recent_look)));
    // A part that only resembles the target counts for nothing: the background a target leaves
    // behind matches the sides of its look (they hold the background around it) up to 0.4.
    return part >= PART_CLEAR ? std::max(whole, PART_CONF * part) : whole;
}

// Starts CSRT on box (reported size; CSRT's own box is at least MIN_SIDE pixels). False when the
// box does not overlap the picture.
bool start_csrt(Tracker& t, const Picture& p, const Box& box) {
    const int width = p.width(), height = p.height();
    cv::Rect2d px = to_pixels(box, width, height);
    const double gw = std::max(px.width, MIN_SIDE), gh = std::max(px.height, MIN_SIDE);
    t.shrinkx = px.width / gw;
    t.shrinky = px.height / gh;
    px = cv::Rect2d(px.x + px.width / 2 - gw / 2, px.y + px.height / 2 - gh / 2, gw, gh);
    const cv::Rect start = round_rect(px) & cv::Rect(0, 0, width, height);
    if (start.empty()) return false;
    // Without its colour segmentation step CSRT runs about 1.8 times as fast and followed the
    // composite scenes as well or better (fast motion: lowest IoU 0.45 with it, 0.82 without);
    // a smaller template (150 instead of 200) lost the zooming face (mean IoU 0.93 to 0.55).
    // Without its colour-name channels (HOG and grey stay) CSRT took 30 % less time per 1080p
    // frame, the largest single cost of a pass (29 to 20 ms of CPU), and followed the composite
    // scenes as well (mean IoU pan-zoom 0.93 to 0.95, fast motion 0.89 to 0.93, crossing 0.85 to
    // 0.84, a target that vanishes 0.76 to 0.69 with its box 7 % oversize); fewer scales (17) or
    // ADMM iterations (2) instead lost the zoom.
    cv::TrackerCSRT::Params params;
    params.use_segmentation = false;
    params.use_color_names = false;
    t.csrt = cv::TrackerCSRT::create(params);
    t.csrt->init(p.bgr, start);
    return true;
}

// The best match of the target's look near where the course puts it now (the last accepted box
// moved on by the course for each picture since), at a few scales: the plain correlation finds
// each scale's best place, the centre-weighted score decides between them. A walker goes more
// than a box width in a few pictures: on the street video a man going 12.8 px a picture (his box
// 45 px wide), whom CSRT had stopped following, scored 0.42 to 0.73 around where he was lost, and
// 0.90 around where his course put him three pictures later (a restart needs RESUME_CONF).
std::pair<Box, double> search_near(const Tracker& t, const cv::Mat& bgr) {
    const int width = bgr.cols, height = bgr.rows;
    const cv::Rect2d g = to_pixels(look_box(t.good, width, height), width, height);
    // The course's move over the pictures since `good`, this one included (as `on_course` counts
    // them). Within half the reach the target is well inside the region around `good`, which is
    // searched as it was: moving the region by a pixel or two moves the best match with it, and on
    // the moving-square clip a restart 1.3 px off lost the square again 7 pictures later.
    const double n = t.course ? t.unseen + 1 : 0;
    cv::Point2d ahead(n * t.vx, n * t.vy);
    if (std::hypot(ahead.x / g.width, ahead.y / g.height) <= SEARCH_REACH / 2) ahead = {0, 0};
    std::pair<Box, double> best{t.good, -1};
    for (const double scale : SEARCH_SCALES) {
        const double bw = g.width * scale, bh = g.height * scale;
        const double cx = g.x + g.width / 2 + ahead.x, cy = g.y + g.height / 2 + ahead.y;
        const cv::Rect2d reach(cx - bw / 2 - SEARCH_REACH * bw, cy - bh / 2 - SEARCH_REACH * bh,
                               bw * (1 + 2 * SEARCH_REACH), bh * (1 + 2 * SEARCH_REACH));
        const cv::Rect px = round_rect(reach) & cv::Rect(0, 0, width, height);
        if (px.width < bw || px.height < bh) continue;
        // The region at template scale: one box becomes TEMPLATE_SIDE pixels square.
        const double fx = TEMPLATE_SIDE / bw, fy = TEMPLATE_SIDE / bh;
        const cv::Size size(static_cast<int>(std::lround(px.width * fx)),
                            static_cast<int>(std::lround(px.height * fy)));
        if (size.width < TEMPLATE_SIDE || size.height < TEMPLATE_SIDE) continue;
        const cv::Mat region = resampled(bgr, px, size);
        for (const cv::Mat* look : {&t.seed_look, &t.recent_look}) {
            cv::Mat scores;
            cv::matchTemplate(region, *look, scores, cv::TM_CCOEFF_NORMED);
            cv::Point at;
            cv::minMaxLoc(scores, nullptr, nullptr, nullptr, &at);
            const Box look_at =
                from_pixels(cv::Rect2d(px.x + at.x / fx, px.y + at.y / fy, bw, bh), width, height);
            const double score = patch_score(bgr, look_at, *look);
            if (score > best.second) best = {shrunk_to(look_at, t), score};
        }
    }
    return best;
}

// Whether a look-alike of the target stands beside box (see RIVAL_SCORE).
bool rival_beside(const cv::Mat& bgr, const Box& box, const cv::Mat& look) {
    const int width = bgr.cols, height = bgr.rows;
    const cv::Rect2d g = to_pixels(box, width, height);
    const double bw = g.width, bh = g.height;
    const cv::Rect2d reach(g.x - RIVAL_REACH * bw, g.y - RIVAL_RISE * bh,
                           bw * (1 + 2 * RIVAL_REACH), bh * (1 + 2 * RIVAL_RISE));
    const cv::Rect px = round_rect(reach) & cv::Rect(0, 0, width, height);
    if (px.width < bw || px.height < bh) return false;
    // The region at template scale: one box becomes TEMPLATE_SIDE pixels square.
    const double fx = TEMPLATE_SIDE / bw, fy = TEMPLATE_SIDE / bh;
    const cv::Size size(static_cast<int>(std::lround(px.width * fx)),
                        static_cast<int>(std::lround(px.height * fy)));
    if (size.width <= TEMPLATE_SIDE || size.height < TEMPLATE_SIDE) return false;
    cv::Mat scores;
    cv::matchTemplate(resampled(bgr, px, size), look, scores, cv::TM_CCOEFF_NORMED);
    // Match positions whose centre is within RIVAL_APART widths of the box's are the target, and
    // so is a match that the row joins to the box's own position without a dip below RIVAL_DIP:
    // that is more of the target (a coat wider than the box), not someone else.
    const int own =
        std::clamp(static_cast<int>(std::lround((g.x - px.x) * fx)), 0, scores.cols - 1);
    const int apart = static_cast<int>(std::ceil(RIVAL_APART * TEMPLATE_SIDE));
    for (int y = 0; y < scores.rows; ++y) {
        const float* row = scores.ptr<float>(y);
        for (const int dir : {-1, 1}) {
            float dip = row[own];
            for (int x = own + dir; x >= 0 && x < scores.cols; x += dir) {
                dip = std::min(dip, row[x]);
                if (std::abs(x - own) >= apart && row[x] >= RIVAL_SCORE && dip <= RIVAL_DIP)
                    return true;
            }
        }
    }
    return false;
}

Box with_size(const Box& centre_of, const std::array<double, 2>& wh) {
    const double cx = centre_of.x + centre_of.w / 2, cy = centre_of.y + centre_of.h / 2;
    return {cx - wh[0] / 2, cy - wh[1] / 2, wh[0], wh[1]};
}

cv::Point2d centre_px(const Box& b, int width, int height) {
    return {(b.x + b.w / 2) * width, (b.y + b.h / 2) * height};
}

std::optional<Observation> first_picture(Tracker& t, const Picture& p) {
    if (!finite_box(t.seed)) return std::nullopt;
    t.seed_look = sample_patch(p.bgr, look_box(t.seed, p.width(), p.height()));
    if (t.seed_look.empty() || !start_csrt(t, p, t.seed)) return std::nullopt;
    t.recent_look = t.seed_look.clone();
    size_reset(t.size, t.seed.w, t.seed.h);
    course_add(t.line, t.pictures, centre_px(t.seed, p.width(), p.height()), 2);
    t.last_time = p.time;
    // The look is the patch under this very box: a perfect match by construction.
    return Observation{t.seed, 1.0F};
}

// Whether a match is where the course puts the target after `unseen` pictures (JUMP_LIMIT box
// widths across and heights along around it: a man's box is about three times as tall as wide,
// and a share of its height let a restart land on a man beside him on the street video). A
// look-alike next to the last sighting is no proof: a man going behind a sign was found again half
// a box lower, on the sign and another man's legs, at a look score of 0.9.
bool on_course(const Tracker& t, const Box& found, int width, int height) {
    const double n = t.course ? t.unseen : 0;
    const double dx = (found.x + found.w / 2 - t.good.x - t.good.w / 2) * width - n * t.vx;
    const double dy = (found.y + found.h / 2 - t.good.y - t.good.h / 2) * height - n * t.vy;
    return std::hypot(dx / (t.good.w * width), dy / (t.good.h * height)) <= JUMP_LIMIT;
}

// Where the course the target had when last seen whole puts it now, while it is seen only in
// part: what is reported then, not CSRT's box, which slides onto whatever covers the target. A
// look-alike passing in front, a little lower and larger, dragged CSRT's box 26 px (0.17 box
// widths) her way and 14 px down in 8 pictures, at a partial confidence of 0.35 to 0.39, onto
// more of her than of the target; the box on the course stayed on the target (lowest IoU 0.31 to
// 0.60, no switch).
Box coasted(const Tracker& t, int width, int height) {
    const double n = t.partial;
    return {t.plain.x + n * t.vx / width, t.plain.y + n * t.vy / height, t.plain.w, t.plain.h};
}

// Whether a proposal seen only in part has strayed from the course the target had when last seen
// whole (see PART_STRAY).
bool strayed(const Tracker& t, const Box& proposal, int width, int height) {
    const double n = t.partial + 1;
    // The move since then and the course's move over the same pictures, in box widths and heights.
    const double mx = (proposal.x + proposal.w / 2 - t.plain.x - t.plain.w / 2) / t.plain.w;
    const double my = (proposal.y + proposal.h / 2 - t.plain.y - t.plain.h / 2) / t.plain.h;
    const double cx = n * t.vx / (t.plain.w * width), cy = n * t.vy / (t.plain.h * height);
    // The nearest point of the course between its own speed and PART_SPEEDUP times it.
    const double c2 = cx * cx + cy * cy;
    const double k = c2 > 0 ? std::clamp((mx * cx + my * cy) / c2, 1.0, PART_SPEEDUP) : 1.0;
    return std::hypot(mx - k * cx, my - k * cy) > PART_STRAY;
}

// A span of time as a number of pictures at the current cadence, 1 to `most`.
int in_pictures(const Tracker& t, double seconds, int most = RECENT_MAX) {
    return std::clamp(static_cast<int>(std::lround(seconds / t.gap)), 1, most);
}

// Updates the contest state for a proposal and says whether the proposal has left the course the
// target had when a look-alike came beside it (see DRIFT_LIMIT).
bool drifted(Tracker& t, const Box& proposal, const cv::Mat& bgr) {
    if (rival_beside(bgr, proposal, t.recent_look)) t.contest = in_pictures(t, CONTEST_HOLD) + 1;
    if (t.contest == 0) return false;
    --t.contest;
    // Until a first move is known (a fresh start) there is no course to keep.
    if (!t.course) return false;
    const int width = bgr.cols, height = bgr.rows;
    // The move over the last few pictures against what the course gives for them.
    const int n = std::min(t.recent_n, in_pictures(t, DRIFT_SPAN));
    const Box& from = t.recent[RECENT_MAX - n];
    const double dx =
        ((proposal.x + proposal.w / 2 - from.x - from.w / 2) * width - n * t.vx) / (from.w * width);
    const double dy = ((proposal.y + proposal.h / 2 - from.y - from.h / 2) * height - n * t.vy) /
                      (from.h * height);
    if (std::hypot(dx, dy) <= DRIFT_LIMIT) return false;
    // The box went over to the look-alike: the two are still together.
    t.contest = in_pictures(t, CONTEST_HOLD);
    return true;
}

std::optional<Observation> paused_picture(Tracker& t, const Picture& p) {
    const auto [found, score] = search_near(t, p.bgr);
    const double conf = calibrated(score);
    ++t.unseen;
    // While the target and a look-alike overlap, a restart would be a guess between them; once
    // they stand apart again (the other one beside the match), the course tells them apart.
    const bool contested = t.contest > 0 && !rival_beside(p.bgr, found, t.recent_look);
    if (t.contest > 0) --t.contest;
    if (!contested && conf >= RESUME_CONF && on_course(t, found, p.width(), p.height()) &&
        start_csrt(t, p, found)) {
        t.paused = false;
        t.unseen = 0;
        t.contest = 0;
        t.seen_conf = conf;
        t.good = found;
        t.recent.back() = found;
        t.recent_n = 1;
        t.course = false;
        t.line = Course{};
        course_add(t.line, t.pictures, centre_px(found, p.width(), p.height()), 2);
        t.plain = found;
        t.partial = 0;
        size_reset(t.size, found.w, found.h);
        t.shown = found;
        return Observation{found, static_cast<float>(conf)};
    }
    // Still not seen: the box stays at the last sighting, scored where it stands but never above
    // PAUSED_CONF. What a fast target leaves behind in its seed box still matches the seed's
    // look in part (0.58 raw, measured), and a paused tracker does not see its target there:
    // the search would have found it.
    const double there = look_conf(t, p.bgr, t.shown);
    return Observation{t.shown, static_cast<float>(std::min(there, PAUSED_CONF))};
}

}  // namespace

std::optional<Observation> track(Tracker& t, const Picture& p) {
    if (p.bgr.empty()) return std::nullopt;
    const int width = p.width(), height = p.height();
    try {
        if (!t.csrt) return first_picture(t, p);
        ++t.pictures;
        // The cadence of the pictures the tracker is given (every frame, or every MAX_TRACK_GAP).
        if (t.last_time && std::abs(p.time - *t.last_time) > 0)
            t.gap = std::abs(p.time - *t.last_time);
        t.last_time = p.time;
        if (t.paused) return paused_picture(t, p);
        cv::Rect r;
        const bool ok = t.csrt->update(p.bgr, r);
        const double w = r.width * t.shrinkx, h = r.height * t.shrinky;
        const Box proposal =
            from_pixels(cv::Rect2d(r.x + r.width / 2.0 - w / 2, r.y + r.height / 2.0 - h / 2, w, h),
                        width, height);
        const double conf = ok ? look_conf(t, p.bgr, proposal) : 0;
        const double dx = (proposal.x + proposal.w / 2 - t.good.x - t.good.w / 2) * width;
        const double dy = (proposal.y + proposal.h / 2 - t.good.y - t.good.h / 2) * height;
        // Until a first move is known any course is the course.
        const double size = std::max(t.good.w * width, t.good.h * height);
        // A move that repeats the last one taken off the course: the target turned (a face
        // bouncing off the edge at 30 px a picture goes from +30 to -30), and the course starts
        // again from the turn. A look-alike taking the box over shows as one move off the course
        // (a jump), then her own.
        const bool turned =
            t.course && t.line.turn &&
            std::hypot(dx - t.line.turn->x, dy - t.line.turn->y) / size <= OFF_COURSE;
        if (turned) {
            t.vx = t.line.turn->x;
            t.vy = t.line.turn->y;
        }
        const double off_course = t.course ? std::hypot(dx - t.vx, dy - t.vy) / size : 0;
        const bool jumped = t.course && t.seen_conf < COURSE_CONF &&
                            std::hypot((dx - t.vx) / (t.good.w * width),
                                       (dy - t.vy) / (t.good.h * height)) > JUMP_LIMIT;
        if (jumped) t.contest = std::max(t.contest, in_pictures(t, CONTEST_HOLD));
        const bool part_seen = conf <= PART_CONF && t.course;
        if (!ok || conf <= GONE_CONF || jumped || (off_course > OFF_COURSE && conf < COURSE_CONF) ||
            (part_seen && strayed(t, proposal, width, height)) || drifted(t, proposal, p.bgr)) {
            t.paused = true;
            return paused_picture(t, p);
        }
        if (part_seen) {
            ++t.partial;
        } else {
            t.plain = proposal;
            t.partial = 0;
        }
        if (!part_seen && t.contest > 0 && t.course) t.line.held = true;
        if (!part_seen && (t.contest == 0 || !t.course)) {
            const cv::Point2d centre = centre_px(proposal, width, height);
            const int span = in_pictures(t, COURSE_SPAN, COURSE_MAX);
            if (turned) {
                // The course starts again where the target turned.
                course_keep(t.line, 1);
                course_add(t.line, t.line.turn_picture, t.line.turn_at, span);
            }
            if (t.course && !turned && off_course > OFF_COURSE) {
                // Taken because the target was plainly seen, but not yet part of the course: a
                // turn if the next move repeats it, else a one-picture slip.
                t.line.turn = cv::Point2d(dx, dy);
                t.line.turn_at = centre;
                t.line.turn_picture = t.pictures;
            } else {
                t.line.turn.reset();
                if (t.line.held && t.line.n > 0 &&
                    t.pictures - t.line.picture[t.line.n - 1] > span) {
                    course_keep(t.line, 0);
                    t.line.refill = true;
                }
                t.line.held = false;
                course_add(t.line, t.pictures, centre, span);
            }
            if (t.line.refill && t.line.n >= std::min(span, REFILL_CENTRES)) t.line.refill = false;
            if (t.line.n >= 2 && !t.line.refill) {
                const cv::Point2d v = course_velocity(t.line);
                t.vx = v.x;
                t.vy = v.y;
                t.course = true;
            }
        }
        t.good = proposal;
        std::rotate(t.recent.begin(), t.recent.begin() + 1, t.recent.end());
        t.recent.back() = proposal;
        t.recent_n = std::min(t.recent_n + 1, RECENT_MAX);
        t.seen_conf = conf;
        if (conf >= REFRESH_CONF && t.contest == 0) {
            const cv::Mat now = sample_patch(p.bgr, look_box(proposal, width, height));
            if (!now.empty())
                cv::addWeighted(t.recent_look, 1 - REFRESH_RATE, now, REFRESH_RATE, 0,
                                t.recent_look);
        }
        t.shown = with_size(part_seen ? coasted(t, width, height) : proposal,
                            size_update(t.size, proposal.w, proposal.h));
        // Scored where it is reported: once the target is wholly hidden there, the box says so.
        const double shown_conf =
            part_seen ? std::min(look_conf(t, p.bgr, t.shown), PART_CONF) : conf;
        return Observation{t.shown, static_cast<float>(shown_conf)};
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

}  // namespace tv::boxfollow

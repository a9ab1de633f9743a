// The exact-time grabber against a straight decode of the whole clip: same frame, same pixels,
// for increasing, decreasing and shuffled lists of times.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>

#include "common/video.h"
#include "reference.h"
#include "support/media.h"

namespace {

using tv::test::Clip;
using tv::test::Reference;

std::vector<double> every_frame(int frames, int fps, double offset) {
    std::vector<double> ts;
    for (int n = 0; n < frames; ++n) ts.push_back((n + offset) / fps);
    return ts;
}

// Checks every time of the list in order on one grabber.
void expect_matches(const std::string& path, const Reference& ref, const std::vector<double>& ts,
                    const char* what, double told_step = 0) {
    tv::GrabberPtr g = tv::test::grabber(path);
    ASSERT_TRUE(g);
    if (told_step != 0) tv::expect_step(*g, told_step);
    int wrong = 0;
    for (double t : ts) {
        const int want = ref.index_at(t);
        const std::optional<tv::FrameView> got = tv::test::grab(*g, t);
        if (want < 0) {
            if (got) ++wrong;
            EXPECT_FALSE(got) << what << ": a picture at " << t << " past the end";
            continue;
        }
        if (!got) {
            ADD_FAILURE() << what << ": no picture at " << t;
            ++wrong;
        } else {
            const auto& f = ref.frames[static_cast<std::size_t>(want)];
            const bool same = tv::test::same_pixels(*got, f.upright);
            if (!same) ++wrong;
            EXPECT_TRUE(same) << what << ": wrong picture at " << t << " (want frame " << want
                              << " at " << f.time << ", got time " << got->time << ")";
            EXPECT_DOUBLE_EQ(got->time, f.time) << what << " at " << t;
        }
        if (wrong > 5) FAIL() << what << ": stopping after several wrong pictures";
    }
}

struct ListCase {
    const char* name;
    Clip (*clip)();
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class GrabberLists : public testing::TestWithParam<ListCase> {};

TEST_P(GrabberLists, SamePixelsAsAStraightDecode) {
    const Clip clip = GetParam().clip();
    ASSERT_FALSE(clip.path.empty());
    const std::optional<Reference> ref =
        tv::test::decode_reference(clip.path, tv::test::Keep::upright);
    ASSERT_TRUE(ref);
    ASSERT_EQ(ref->frames.size(), static_cast<std::size_t>(clip.frames));
    const double last_end = ref->frames.back().end * av_q2d(ref->tb);

    // Forward at every frame time, then between frame times, then through the end.
    std::vector<double> forward = every_frame(clip.frames, clip.fps, 0);
    expect_matches(clip.path, *ref, forward, "forward on frame times");
    std::vector<double> mid = every_frame(clip.frames, clip.fps, 0.5);
    mid.push_back(last_end - 0.002);
    mid.push_back(last_end + 0.01);
    mid.push_back(last_end + 5);
    expect_matches(clip.path, *ref, mid, "forward between frame times");

    // Backward one frame at a time from the end, and with a step of 0.1 s by repeated
    // subtraction (the times drift off the frame grid).
    std::vector<double> backward(forward.rbegin(), forward.rend());
    expect_matches(clip.path, *ref, backward, "backward");
    std::vector<double> back_step;
    for (double t = last_end - 0.01; t >= -0.05; t -= 0.1) back_step.push_back(t);
    expect_matches(clip.path, *ref, back_step, "backward by 0.1 s");
    expect_matches(clip.path, *ref, back_step, "backward by 0.1 s, told the step", -0.1);

    // Shuffled, with a few times outside the clip; then forward again on the same grabber.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> any(-0.5, last_end + 0.5);
    std::vector<double> shuffled;
    for (int i = 0; i < 50; ++i) shuffled.push_back(any(rng));
    shuffled.push_back(std::nan(""));
    shuffled.push_back(-3);
    shuffled.insert(shuffled.end(), forward.begin(), forward.begin() + 40);
    expect_matches(clip.path, *ref, shuffled, "shuffled");
}

INSTANTIATE_TEST_SUITE_P(Clips, GrabberLists,
                         testing::Values(ListCase{"long_gop_bframes_mp4", tv::test::long_gop_clip},
                                         ListCase{"mpegts_start_1_4", tv::test::ts_clip},
                                         ListCase{"square_mp4", tv::test::square_clip}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Grabber, TimesCountFromTheStartOfTheFile) {
    // The MPEG-TS clip's first frame has a presentation time near 1.47 s; at 0 it is the frame
    // shown, and 2.0 s later the 60th.
    const Clip ts = tv::test::ts_clip();
    ASSERT_FALSE(ts.path.empty());
    tv::GrabberPtr g = tv::test::grabber(ts.path);
    ASSERT_TRUE(g);
    auto first = tv::test::grab(*g, 0);
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->time, 0);
    auto later = tv::test::grab(*g, 2.0);
    ASSERT_TRUE(later);
    EXPECT_NEAR(later->time, 2.0, 1e-9);
}

// Corner marks of the square scene, stored: red top-left, green top-right, blue bottom-left,
// white bottom-right.
enum Mark { R, G, B, W };

Mark mark_of(tv::test::Bgra p) {
    const bool r = p.r > 128, g = p.g > 128, b = p.b > 128;
    if (r && g && b) return W;
    if (r) return R;
    if (g) return G;
    return B;
}

struct TurnCase {
    const char* name;
    int degrees;
    bool hflip, vflip;
    bool swaps;
    Mark tl, tr, bl, br;  // upright corners
};

void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << c.name;
}

class GrabberTurns : public testing::TestWithParam<TurnCase> {};

TEST_P(GrabberTurns, PictureIsUpright) {
    const TurnCase c = GetParam();
    const Clip clip = tv::test::rotated_clip(c.degrees, c.hflip, c.vflip);
    ASSERT_FALSE(clip.path.empty());
    tv::GrabberPtr g = tv::test::grabber(clip.path);
    ASSERT_TRUE(g);
    const auto v = tv::test::grab(*g, 0.5);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, c.swaps ? 240 : 320);
    EXPECT_EQ(v->height, c.swaps ? 320 : 240);
    const int x1 = v->width - 6, y1 = v->height - 6;
    EXPECT_EQ(mark_of(tv::test::pixel(*v, 5, 5)), c.tl);
    EXPECT_EQ(mark_of(tv::test::pixel(*v, x1, 5)), c.tr);
    EXPECT_EQ(mark_of(tv::test::pixel(*v, 5, y1)), c.bl);
    EXPECT_EQ(mark_of(tv::test::pixel(*v, x1, y1)), c.br);
    EXPECT_EQ(tv::test::pixel(*v, 5, 5).a, 255);
}

// Quarter turns as the ffmpeg program shows them (checked by hand with its auto-rotation);
// mirrors apply to the turned picture.
INSTANTIATE_TEST_SUITE_P(
    Matrices, GrabberTurns,
    testing::Values(TurnCase{"none", 0, false, false, false, R, G, B, W},
                    TurnCase{"quarter_clockwise", 90, false, false, true, B, R, W, G},
                    TurnCase{"half", 180, false, false, false, W, B, G, R},
                    TurnCase{"quarter_counterclockwise", 270, false, false, true, G, W, R, B},
                    TurnCase{"mirror", 0, true, false, false, G, R, W, B},
                    TurnCase{"upside_down_mirror", 0, false, true, false, B, W, R, G},
                    TurnCase{"quarter_clockwise_mirror", 90, true, false, true, R, B, G, W}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Grabber, LargePicturesAreScaledDownKeepingTheAspect) {
    const Clip hd = tv::test::hd_clip();
    ASSERT_FALSE(hd.path.empty());
    tv::GrabberPtr g = tv::test::grabber(hd.path);
    ASSERT_TRUE(g);
    const int n = 20;
    const auto v = tv::test::grab(*g, double(n) / hd.fps);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, 960);
    EXPECT_EQ(v->height, 540);
    // The square's centre, in the scaled picture: a yellow or blue checker cell, not background.
    const tv::test::SquarePos sq = tv::test::square_at(n, hd.width);
    const double f = 960.0 / hd.width;
    const auto p = tv::test::pixel(*v, int((sq.left + 16) * f), int((sq.top + 16) * f));
    EXPECT_GT(p.r, 200);  // the first cell: yellow (240, 200, 40)
    EXPECT_GT(p.g, 160);
    EXPECT_LT(p.b, 90);
}

TEST(Grabber, FrameSizeChangeMidStream) {
    const Clip clip = tv::test::size_change_clip();
    ASSERT_FALSE(clip.path.empty());
    tv::GrabberPtr g = tv::test::grabber(clip.path);
    ASSERT_TRUE(g);
    const struct {
        double t;
        int w, h;
    } cases[] = {{0.5, 320, 240}, {1.5, 160, 120}, {0.2, 320, 240}, {1.9, 160, 120}};
    for (const auto& c : cases) {
        const auto v = tv::test::grab(*g, c.t);
        ASSERT_TRUE(v) << c.t;
        EXPECT_EQ(v->width, c.w) << c.t;
        EXPECT_EQ(v->height, c.h) << c.t;
    }
}

}  // namespace

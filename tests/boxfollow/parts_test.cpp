// Table tests of boxfollow's pure parts: arguments, seed boxes, time lists, cut scores, the
// candidate list and choice of the face search, the low-confidence window, the output lines and
// the tracker's confidence measure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "boxfollow/candidates.h"
#include "boxfollow/cuts.h"
#include "boxfollow/detectors.h"
#include "boxfollow/pass.h"
#include "boxfollow/seeds.h"
#include "boxfollow/tracker.h"
#include "common/numbers.h"

using namespace tv;
using namespace tv::boxfollow;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

void expect_box(const Box& b, double x, double y, double w, double h) {
    EXPECT_NEAR(b.x, x, 1e-12);
    EXPECT_NEAR(b.y, y, 1e-12);
    EXPECT_NEAR(b.w, w, 1e-12);
    EXPECT_NEAR(b.h, h, 1e-12);
}

Seed seed_of(const char* json) {
    const std::optional<Seed> s = decode_seed(json);
    EXPECT_TRUE(s.has_value()) << json;
    return s.value_or(Seed{});
}

}  // namespace

TEST(Args, AcceptedAndRejectedInOrder) {
    const std::string seed = R"({"kind":"box","at":0.5})";
    struct Row {
        std::vector<std::string> argv;
        bool ok;
    };
    const Row rows[] = {
        {{"bf", "v.mp4", "0", "1", "0.1", seed}, true},
        {{"bf", "v.mp4", "0", "1", "0.1", seed, "extra"}, true},
        {{"bf", "v.mp4", "-inf", "inf", "1e-300", seed}, true},
        {{"bf", "v.mp4", "0x1p-2", "nan", "1e300", seed}, true},
        {{"bf", "v.mp4", "0", "1", "0.1"}, false},
        {{"bf", "v.mp4", "0", "1", "0", seed}, false},
        {{"bf", "v.mp4", "0", "1", "-0.1", seed}, false},
        {{"bf", "v.mp4", "0", "1", "abc", seed}, false},
        {{"bf", "v.mp4", "0", "1", "nan", seed}, false},
        {{"bf", "v.mp4", " 1", "1", "0.1", seed}, false},
        {{"bf", "v.mp4", "1s", "1", "0.1", seed}, false},
        {{"bf", "v.mp4", "0", "", "0.1", seed}, false},
        {{"bf", "v.mp4", "0", "1", "0.1", R"({"at":0.5})"}, false},
        {{"bf", "v.mp4", "0", "1", "0.1", R"({"kind":"box"})"}, false},
        {{"bf", "v.mp4", "0", "1", "0.1", R"({"kind":"box","at":"0.5"})"}, false},
        {{"bf", "v.mp4", "0", "1", "0.1", R"({"kind":"face","at":1,"index":1.5})"}, false},
        {{"bf", "v.mp4", "0", "1", "0.1", R"([{"kind":"box","at":1}])"}, false},
        {{"bf", "v.mp4", "0", "1", "0.1", R"({"kind":null,"at":1})"}, false},
        {{"bf", "v.mp4", "0", "1", "0.1", R"({"kind":"box","at":1)"}, false},
    };
    for (const Row& r : rows) {
        std::vector<const char*> argv;
        for (const std::string& a : r.argv) argv.push_back(a.c_str());
        const std::optional<Args> a = parse_args(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(a.has_value(), r.ok) << testing::PrintToString(r.argv);
    }
    const char* argv[] = {"bf", "clip.mp4", "-0.5",
                          "2",  "0.25",     R"({"kind":"point","at":1,"q":1})"};
    const std::optional<Args> a = parse_args(6, argv);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->video, "clip.mp4");
    EXPECT_EQ(a->from, -0.5);
    EXPECT_EQ(a->to, 2);
    EXPECT_EQ(a->step, 0.25);
    EXPECT_EQ(a->seed.kind, "point");
}

TEST(SeedBox, PointSeeds) {
    // A 1920 x 1080 video is grabbed at 960 x 540: side 64.8 pixels, w 0.0675, h 0.12.
    const Box centre = point_seed(seed_of(R"({"kind":"point","at":0})"), 960, 540);
    expect_box(centre, 0.5 - 0.03375, 0.5 - 0.06, 0.0675, 0.12);
    const Box at = point_seed(seed_of(R"({"kind":"point","at":0,"x":0.25,"y":0.25})"), 960, 540);
    expect_box(at, 0.25 - 0.03375, 0.75 - 0.06, 0.0675, 0.12);

    // Near the bottom-right corner: the bottom edge is clamped, the right side is cut.
    const Box br = point_seed(seed_of(R"({"kind":"point","at":0,"x":0.99,"y":0.99})"), 960, 540);
    expect_box(cut_to_picture(br), 0.95625, 0, 0.04375, 0.12);
    // Near the top-left corner: the left edge is clamped, the top is cut.
    const Box tl = point_seed(seed_of(R"({"kind":"point","at":0,"x":0.01,"y":0.01})"), 960, 540);
    expect_box(cut_to_picture(tl), 0, 0.93, 0.0675, 0.07);
    // A portrait picture: the square's side is 12 % of the width.
    expect_box(point_seed(seed_of(R"({"kind":"point","at":0})"), 540, 960), 0.44, 0.5 - 0.03375,
               0.12, 0.0675);
}

TEST(SeedBox, BoxSeedsAndTheirTest) {
    struct Row {
        const char* json;
        Box cut;
        bool ok;
    };
    const Row rows[] = {
        // No x, y, w, h: the 0.1 x 0.1 square in the top-left corner.
        {R"({"kind":"box","at":0})", {0, 0.9, 0.1, 0.1}, true},
        {R"({"kind":"rect","at":0,"x":0.2,"y":0.3,"w":0.4,"h":0.5})", {0.2, 0.2, 0.4, 0.5}, true},
        // Only the corner is clamped: the bottom edge moves up to 0, the box keeps its height.
        {R"({"kind":"box","at":0,"x":0.8,"y":0.8,"w":0.5,"h":0.5})", {0.8, 0, 0.2, 0.5}, true},
        {R"({"kind":"box","at":0,"x":-0.5,"y":null,"w":0.3})", {0, 0.9, 0.3, 0.1}, true},
        {R"({"kind":"box","at":0,"x":1.2})", {1, 0.9, 0, 0}, false},
        {R"({"kind":"box","at":0,"w":0.0005})", {0, 0.9, 0.0005, 0.1}, false},
        {R"({"kind":"box","at":0,"h":0.0009})", {0, 0.9991, 0.1, 0.0009}, false},
        {R"({"kind":"box","at":0,"w":1e308,"h":1e308})", {0, 0, 1, 1}, true},
        {R"({"kind":"box","at":0,"w":-5})", {0, 0.9, 0, 0}, false},
        {R"({"kind":"box","at":0,"x":-1e308,"y":-1e308,"w":1e-300})", {0, 1, 0, 0}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        const Box cut = cut_to_picture(box_seed(seed_of(r.json)));
        expect_box(cut, r.cut.x, r.cut.y, r.cut.w, r.cut.h);
        EXPECT_EQ(big_enough(cut), r.ok);
    }
    EXPECT_FALSE(big_enough(cut_to_picture({NaN, 0, 0.5, 0.5})));
    EXPECT_FALSE(big_enough(cut_to_picture({0, 0, NaN, 0.5})));
    expect_box(flip({0.1, 0.2, 0.3, 0.4}), 0.1, 0.4, 0.3, 0.4);
}

TEST(TimeLists, RepeatedAdditionAndSubtraction) {
    const std::vector<double> fwd = forward_times(0.5, 1, 0.1);
    ASSERT_EQ(fwd.size(), 6u);  // 0.5 .. 1.0: the accumulated sum still reaches 1.0
    EXPECT_EQ(fwd[0], 0.5);
    double t = 0.5;
    for (std::size_t i = 1; i < fwd.size(); ++i) EXPECT_EQ(fwd[i], t += 0.1);
    EXPECT_EQ(number_text(r4(fwd.back())), "1.0");
    const std::vector<double> back = backward_times(0.5, 0, 0.1);
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(number_text(r4(back.back())), "0.0");

    EXPECT_EQ(forward_times(1, 1, 0.1), std::vector<double>{1});   // seedAt == to
    EXPECT_TRUE(forward_times(1.2, 1, 0.1).empty());               // seedAt past to
    EXPECT_EQ(backward_times(0, 0, 0.1), std::vector<double>{0});  // seedAt == from
    EXPECT_TRUE(forward_times(0.5, NaN, 0.1).empty());
    EXPECT_TRUE(backward_times(0.5, NaN, 0.1).empty());
    // A negative from keeps negative times.
    EXPECT_EQ(backward_times(0, -0.25, 0.1).size(), 3u);

    // Steps that do not move t, or that jump past everything, give the seed time alone.
    EXPECT_EQ(forward_times(0.5, 1, 1e-300), std::vector<double>{0.5});
    EXPECT_EQ(backward_times(0.5, 0, 1e-300), std::vector<double>{0.5});
    EXPECT_EQ(forward_times(0.5, 1, 1e300), std::vector<double>{0.5});
    EXPECT_EQ(forward_times(1e308, INF, 1e308), std::vector<double>{1e308});  // no inf time
}

TEST(TimeLists, EndlessListsAreCapped) {
    for (const std::vector<double>& list :
         {forward_times(0, INF, 1), forward_times(0, 1, 1e-300), backward_times(0, -INF, 0.5)}) {
        EXPECT_EQ(list.size(), MAX_TIMES);
        EXPECT_TRUE(std::isfinite(list.back()));
    }
}

TEST(CutScores, ThePairsThatMatter) {
    Thumb a{}, plus{}, neg{}, grey{}, textured{}, black{}, white{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = ((i * 7919) % 101) / 100.0 * 0.7;
        plus[i] = a[i] + 0.2;
        neg[i] = 1 - a[i];
        grey[i] = 0.5;
        textured[i] = i % 2 ? 0.3 : 0.7;  // deviates from its mean by 0.2 everywhere
        black[i] = 0;
        white[i] = 1;
    }
    double mad = 0, ma = 0;
    for (const double v : a) ma += v / a.size();
    for (const double v : a) mad += std::abs(v - ma) / a.size();

    struct Row {
        const char* what;
        const Thumb& a;
        const Thumb& b;
        double diff, corr;
        bool cut;
    };
    const Row rows[] = {
        {"identical", a, a, 0, 1, false},
        {"brighter by 0.2", a, plus, 0, 1, false},
        {"negative", a, neg, 2 * mad, -1, 2 * mad > 0.12},
        {"black to white", black, white, 0, 1, false},
        {"flat against textured", grey, textured, 0.2, 0, true},
        {"textured against flat", textured, grey, 0.2, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const CutScores s = cutScores(r.a, r.b);
        EXPECT_NEAR(s.diff, r.diff, 1e-12);
        EXPECT_NEAR(s.corr, r.corr, 1e-12);
        EXPECT_EQ(is_cut(s, 0.12, 0.4), r.cut);
    }
    // Strict comparisons, and a threshold of 0 from TV_TRACK_CUT.
    EXPECT_FALSE(is_cut({0.12, 0.1}, 0.12, 0.4));
    EXPECT_FALSE(is_cut({0.5, 0.4}, 0.12, 0.4));
    EXPECT_TRUE(is_cut({1e-9, 0.39}, 0, 0.4));
    EXPECT_FALSE(is_cut({0, 0.39}, 0, 0.4));
    EXPECT_FALSE(is_cut({0.5, 0.1}, NaN, 0.4));
    // Every mean is taken over a's length; an empty a gives a NaN diff, never a cut.
    const CutScores empty = cutScores(std::span<const double>(), a);
    EXPECT_TRUE(std::isnan(empty.diff));
    EXPECT_EQ(empty.corr, 1);
    EXPECT_FALSE(is_cut(empty, 0.12, 0.4));
    const std::vector<double> shorter = {0.0, 1.0};
    EXPECT_NEAR(
        cutScores(shorter, a).diff,
        (std::abs(-0.5 - (a[0] - (a[0] + a[1]) / 2)) + std::abs(0.5 - (a[1] - (a[0] + a[1]) / 2))) /
            2,
        1e-12);

    EXPECT_EQ(score_line(1.25, {0.13337, 0.2}), "cut 1.25 0.1334 0.2");
    EXPECT_EQ(score_line(2, {0, 1}), "cut 2.0 0.0 1.0");
    EXPECT_EQ(score_line(0.5, {0.3, -0.99996}), "cut 0.5 0.3 -1.0");
}

TEST(Thumb, StretchedGreyRowsFromTheTop) {
    cv::Mat grey(540, 960, CV_8UC1, cv::Scalar(0));
    grey(cv::Rect(0, 0, 960, 270)).setTo(255);  // top half white
    const Thumb t = thumb(grey);
    for (int r = 0; r < THUMB_SIDE; ++r)
        for (int c = 0; c < THUMB_SIDE; ++c) EXPECT_EQ(t[r * THUMB_SIDE + c], r < 12 ? 1 : 0);
    for (const double v : thumb(cv::Mat())) EXPECT_EQ(v, 0);

    // Luminance: pure red is 0.299 of white.
    std::vector<std::uint8_t> bgra(64 * 48 * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i + 2] = 255;
        bgra[i + 3] = 255;
    }
    Picture p;
    ASSERT_TRUE(to_picture(FrameView{bgra.data(), 64, 48, 256, 0}, p).ok());
    EXPECT_NEAR(thumb(p.grey)[0], 0.299, 0.005);
    EXPECT_FALSE(to_picture(FrameView{bgra.data(), 64, 48, 100, 0}, p).ok());  // short stride
}

TEST(FaceSearch, CandidateTimes) {
    const double s = search_window(std::nullopt);
    EXPECT_EQ(s, 2.000000001);
    const std::vector<double> c = candidate_times(5, 0, 10, s);
    ASSERT_EQ(c.size(), 21u);
    const char* order[] = {"5.0", "5.2", "4.8", "5.4", "4.6"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(number_text(r4(c[i])), order[i]);
    EXPECT_EQ(number_text(r4(c[19])), "7.0");
    EXPECT_EQ(number_text(r4(c[20])), "3.0");

    const std::vector<double> late = candidate_times(5, 4.5, 10, s);
    EXPECT_EQ(late.size(), 13u);
    EXPECT_EQ(number_text(r4(late[4])), "4.6");
    EXPECT_EQ(number_text(r4(late.back())), "7.0");

    const std::vector<double> early = candidate_times(0.3, 0, 10, s);
    ASSERT_EQ(early.size(), 12u);
    EXPECT_EQ(number_text(r4(early[2])), "0.1");  // 0.3 - 0.2; 0.3 - 0.4 is below 0

    EXPECT_EQ(candidate_times(5, 0, 10, search_window(0.1)).size(), 1u);
    EXPECT_EQ(candidate_times(5, 0, 10, search_window(0.2)).size(), 3u);
    EXPECT_EQ(candidate_times(5, 0, 10, search_window(NaN)).size(), 1u);
    EXPECT_EQ(candidate_times(5, 0, 10, search_window(-1)).size(), 1u);

    // A seed time past to is searched first; the later side adds nothing.
    const std::vector<double> past = candidate_times(10.3, 0, 10, s);
    ASSERT_EQ(past.size(), 10u);  // 10.3, then 9.9 (10.1 is past to) down to 8.3
    EXPECT_EQ(number_text(r4(past[1])), "9.9");
    EXPECT_EQ(number_text(r4(past[2])), "9.7");

    // Huge or infinite windows end with the range; an infinite range ends at the cap.
    EXPECT_EQ(candidate_times(5, 0, 10, search_window(1e300)).size(), 51u);
    EXPECT_EQ(candidate_times(5, 0, 10, search_window(INF)).size(), 51u);
    EXPECT_EQ(candidate_times(5, -INF, INF, INF).size(), 1u + MAX_SEARCH_STEPS + 25u);
    EXPECT_EQ(candidate_times(1e308, 0, INF, INF).size(), 1u + 2 * MAX_SEARCH_STEPS);
    EXPECT_EQ(candidate_times(5, NaN, NaN, s).size(), 1u);
}

TEST(FaceSearch, ChoiceAmongSortedDetections) {
    std::vector<Box> faces = {{0.6, 0.1, 0.1, 0.1}, {0.2, 0.5, 0.1, 0.1}};
    sort_by_left(faces);
    EXPECT_EQ(faces[0].x, 0.2);
    struct Row {
        std::optional<std::int64_t> index;
        double left;
    };
    const Row rows[] = {{std::nullopt, 0.2},
                        {0, 0.2},
                        {1, 0.6},
                        {7, 0.6},
                        {-3, 0.2},
                        {std::numeric_limits<std::int64_t>::max(), 0.6},
                        {std::numeric_limits<std::int64_t>::min(), 0.2}};
    for (const Row& r : rows) EXPECT_EQ(faces[choose(faces.size(), r.index)].x, r.left);
    // Equal left edges keep the detector's order.
    std::vector<Box> tie = {{0.3, 0.1, 0, 0}, {0.3, 0.2, 0, 0}, {0.1, 0.3, 0, 0}};
    sort_by_left(tie);
    EXPECT_EQ(tie[1].y, 0.1);
    EXPECT_EQ(tie[2].y, 0.2);
}

TEST(Pass, LowConfidenceWindow) {
    const auto stop_after = [](double t0, double step, const std::vector<double>& confs) {
        LowRun low;
        double t = t0;
        std::optional<double> stop;
        int n = 0;
        for (const double c : confs) {
            ++n;
            if ((stop = low_confidence(low, t, c))) break;
            t += step;
        }
        return std::make_pair(stop, n);
    };
    // 0.2 at 1.0 .. 1.5 by five additions of 0.1: all six samples, then the run's start.
    const auto [s1, n1] = stop_after(1.0, 0.1, {0.2, 0.2, 0.2, 0.2, 0.2, 0.2});
    ASSERT_TRUE(s1);
    EXPECT_EQ(*s1, 1.0);
    EXPECT_EQ(n1, 6);
    // 0.2 to 0.7 measures 0.49999999999999994: still at least 0.499999999.
    EXPECT_TRUE(stop_after(0.2, 0.1, {0.2, 0.2, 0.2, 0.2, 0.2, 0.2}).first);
    // A good sample closes the run.
    EXPECT_FALSE(stop_after(0, 0.1, {0.2, 0.2, 0.5, 0.2, 0.2, 0.2, 0.2}).first);
    // Backwards (decreasing times) measures the same.
    EXPECT_EQ(stop_after(2.0, -0.1, {0.9, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}).first, 1.9);
    // 0.3 in single precision widens to a bit more than 0.3: not low.
    EXPECT_FALSE(stop_after(0, 0.1, std::vector<double>(8, static_cast<double>(0.3F))).first);
    EXPECT_TRUE(stop_after(0, 0.1, std::vector<double>(8, 0.29999)).first);
}

TEST(Pass, PicturesBetweenSamples) {
    struct Row {
        double from, to, gap;
        std::vector<double> want;
    };
    const Row rows[] = {
        {0, 0.04, 0.04, {}},                       // one frame apart: nothing between
        {0, 0.039, 0.04, {}},                      //
        {0, 0.2, 0.04, {0.04, 0.08, 0.12, 0.16}},  // five parts
        {0, 0.1, 0.04, {0.1 / 3, 0.2 / 3}},        // three parts, none longer than the gap
        {1, 0.88, 0.04, {0.96, 0.92}},             // backwards, in order from `from`
        {0, 1, 0, {}},                             // no gap, no NaN, nothing
        {0, NaN, 0.04, {}},
        {0, 1e9, 0.04, {}},  // beyond any video: not split at all
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.from << " -> " << r.to << " by " << r.gap);
        const std::vector<double> got = between(r.from, r.to, r.gap);
        ASSERT_EQ(got.size(), r.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], r.want[i], 1e-12);
    }
}

TEST(FaceSearch, TilesCoverThePictureWithOverlap) {
    struct Level {
        double share, overlap;
    };
    for (const Level level :
         {Level{FACE_TILES[0], FACE_TILE_OVERLAP}, Level{FACE_TILES[1], FACE_TILE_OVERLAP},
          Level{BODY_TILE, BODY_TILE_OVERLAP}})
        for (const cv::Size size : {cv::Size(960, 540), cv::Size(540, 960), cv::Size(961, 541),
                                    cv::Size(300, 200), cv::Size(960, 960), cv::Size(1920, 1080)}) {
            const double share = level.share;
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " " << share);
            const std::vector<cv::Rect> tiles =
                picture_tiles(size.width, size.height, share, level.overlap);
            ASSERT_FALSE(tiles.empty());
            cv::Mat covered(size, CV_8UC1, cv::Scalar(0));
            const int side =
                static_cast<int>(std::lround(share * std::min(size.width, size.height)));
            for (const cv::Rect& t : tiles) {
                EXPECT_EQ(t & cv::Rect(cv::Point(0, 0), size), t);  // inside the picture
                EXPECT_EQ(t.width, side);
                EXPECT_EQ(t.height, side);
                covered(t).setTo(1);
                // Its neighbour to the right, if any, overlaps it by at least the set share.
                for (const cv::Rect& u : tiles)
                    if (u.y == t.y && u.x > t.x && u.x < t.x + side) {
                        EXPECT_GE(t.x + side - u.x, level.overlap * side - 1);
                    }
            }
            EXPECT_EQ(cv::countNonZero(covered), size.area());
        }
    // 960 x 540 at 0.4: tiles of 216 px, 6 across and 3 down; 1920 x 1080 at 0.18: tiles of
    // 194 px, 12 across and 7 down; the people's tiles on 960 x 540: 324 px, 4 across, 2 down.
    EXPECT_EQ(picture_tiles(960, 540, 0.4, FACE_TILE_OVERLAP).size(), 18u);
    EXPECT_EQ(picture_tiles(1920, 1080, 0.18, FACE_TILE_OVERLAP).size(), 84u);
    EXPECT_EQ(picture_tiles(960, 540, BODY_TILE, BODY_TILE_OVERLAP).size(), 8u);
    EXPECT_TRUE(picture_tiles(100, 100, 1.0, FACE_TILE_OVERLAP).empty());
}

TEST(Pass, TrackLineText) {
    EXPECT_EQ(track_line(2, {0.1, 0.4, 0.3, 0.4}, 1),
              R"({"t":2.0,"x":0.1,"y":0.4,"w":0.3,"h":0.4,"conf":1.0})");
    // A box past the top edge prints a negative y; nothing is clamped; values go through r4.
    EXPECT_EQ(track_line(-0.30000000000000004, {-0.05, -0.1, 0.123456, 0.2}, 0.00004),
              R"({"t":-0.3,"x":-0.05,"y":-0.1,"w":0.1235,"h":0.2,"conf":0.0})");
}

TEST(Tracker, ScoreOfThePatchUnderTheBox) {
    cv::Mat grey(240, 320, CV_8UC1);
    cv::randu(grey, 0, 256);
    cv::GaussianBlur(grey, grey, cv::Size(5, 5), 1.5);
    const Box seed{0.25, 0.5, 0.25, 0.25};  // pixels 80..160 x 120..180
    const cv::Mat templ = sample_patch(grey, seed);
    ASSERT_EQ(templ.rows, TEMPLATE_SIDE);
    EXPECT_NEAR(patch_score(grey, seed, templ), 1, 0.02);
    EXPECT_EQ(calibrated(patch_score(grey, seed, templ)), 1);
    // Elsewhere on the noise: the score stays below what counts as background, confidence 0.
    for (const Box& b :
         {Box{0.6, 0.1, 0.25, 0.25}, Box{0.0, 0.0, 0.25, 0.25}, Box{0.7, 0.7, 0.25, 0.25}}) {
        EXPECT_LT(patch_score(grey, b, templ), SCORE_BACKGROUND);
        EXPECT_EQ(calibrated(patch_score(grey, b, templ)), 0);
    }
    // Covered by a flat occluder: 0, also for every side of it.
    cv::Mat covered = grey.clone();
    covered(cv::Rect(60, 100, 120, 100)).setTo(128);
    EXPECT_EQ(patch_score(covered, seed, templ), 0);
    EXPECT_EQ(part_score(covered, seed, templ), 0);
    // Its lower 60 % covered by other texture: the whole look fails, its top still matches.
    cv::Mat lower = grey.clone();
    cv::Mat other(36, 80, CV_8UC1);
    cv::randu(other, 0, 256);
    other.copyTo(lower(cv::Rect(80, 144, 80, 36)));
    EXPECT_LT(calibrated(patch_score(lower, seed, templ)), 0.3);
    EXPECT_GE(part_calibrated(part_score(lower, seed, templ)), PART_CLEAR);
    // Elsewhere on the noise no side matches.
    EXPECT_LT(part_score(grey, {0.6, 0.1, 0.25, 0.25}, templ), PART_BACKGROUND);
    EXPECT_EQ(part_calibrated(NaN), 0);
    // The same content half outside the picture: scaled by the share inside.
    cv::Mat shifted(240, 320, CV_8UC1, cv::Scalar(0));
    grey(cv::Rect(120, 120, 40, 60)).copyTo(shifted(cv::Rect(0, 120, 40, 60)));
    EXPECT_NEAR(patch_score(shifted, {-0.125, 0.5, 0.25, 0.25}, templ), 0.5, 0.05);
    EXPECT_EQ(patch_score(grey, {1.5, 0.2, 0.2, 0.2}, templ), 0);
    EXPECT_EQ(patch_score(grey, {NaN, 0.2, 0.2, 0.2}, templ), 0);
    // The mapping: linear between the two marks, clamped outside, NaN is 0.
    EXPECT_EQ(calibrated(NaN), 0);
    EXPECT_EQ(calibrated(-1), 0);
    EXPECT_NEAR(calibrated((SCORE_BACKGROUND + SCORE_SURE) / 2), 0.5, 1e-12);
}

TEST(Env, CapturedOnceAndParsed) {
    setenv("TV_TEST_NUMBER", "0.25", 1);
    setenv("TV_TEST_EMPTY", "", 1);
    setenv("TV_TEST_WORD", " 1", 1);
    const Env env = capture_env();
    setenv("TV_TEST_NUMBER", "7", 1);
    EXPECT_EQ(env_number(env, "TV_TEST_NUMBER"), 0.25);
    EXPECT_TRUE(env.contains("TV_TEST_EMPTY"));
    EXPECT_FALSE(env_number(env, "TV_TEST_EMPTY"));
    EXPECT_FALSE(env_number(env, "TV_TEST_WORD"));
    EXPECT_FALSE(env_number(env, "TV_TEST_ABSENT"));
}

// The real binary on composite scenes with exact truth (scenes.h): the confidence falls to about
// 0 once the target is gone, a look-alike crossing in front does not take the box over, and a
// face too small for the whole-picture face pass is found.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/numbers.h"
#include "scenes.h"
#include "support/media.h"
#include "tool.h"

using namespace tv::test;

namespace {

struct Followed {
    ToolResult r;
    std::vector<Track> tracks;
};

// Follows the scene's target from frame 0 with a box seed at its truth, one line per frame.
Followed follow(const Scene& s) {
    Followed f;
    const std::string clip = scene_clip(s);
    EXPECT_FALSE(clip.empty());
    if (clip.empty()) return f;
    const Frac b = to_frac(s, *truth(s, 0, s.target));
    f.r = run_boxfollow({clip, "0", tv::number_text(frame_time(s, s.frames - 1)),
                         tv::number_text(1.0 / s.fps),
                         box_json(frame_time(s, 0), b.x, b.y, b.w, b.h)});
    for (const std::string& line : f.r.lines)
        if (const std::optional<Track> t = parse_track(line)) f.tracks.push_back(*t);
    return f;
}

cv::Rect2d pixels(const Scene& s, const Track& t) {
    return {t.x * s.width, t.y * s.height, t.w * s.width, t.h * s.height};
}

constexpr const char* STREET_VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// A box drawn by hand on opencv-doc's street video (768 x 576 pixels) at time t.
struct HandBox {
    double t;
    cv::Rect2d man;
};

// Checks that every confident line at a hand-drawn time is on the man drawn there (IoU >= 0.3);
// returns how many such lines there were.
int confident_on(const ToolResult& r, const std::vector<HandBox>& truths) {
    int confident = 0;
    for (const std::string& line : r.lines) {
        const std::optional<Track> t = parse_track(line);
        if (!t || t->conf < 0.3) continue;
        for (const HandBox& truth_at : truths)
            if (std::abs(t->t - truth_at.t) < 1e-6) {
                ++confident;
                const cv::Rect2d box(t->x * 768, t->y * 576, t->w * 768, t->h * 576);
                EXPECT_GE(iou(box, truth_at.man), 0.3) << "at " << t->t << ": " << line;
            }
    }
    return confident;
}

}  // namespace

TEST(Scenes, ConfidenceFallsWhenTheTargetIsReplacedByBackground) {
    // The face is drawn up to frame 49; from frame 50 the same place shows the bare background.
    const Scene s = vanish_scene();
    const Followed f = follow(s);
    ASSERT_EQ(f.r.status, 0) << f.r.err;
    ASSERT_FALSE(f.tracks.empty());
    double seen = 0;
    int seen_n = 0;
    for (const Track& t : f.tracks) {
        const int n = frame_at(s, t.t);
        if (n < 50) {
            seen += t.conf;
            ++seen_n;
        } else {
            EXPECT_LT(t.conf, 0.1) << "frame " << n;  // about 0, not merely below 0.3
        }
    }
    ASSERT_GT(seen_n, 0);
    EXPECT_GT(seen / seen_n, 0.8);
    // Half a second of low confidence from the first bare frame ends the pass there.
    const std::string lost = "lost " + tv::number_text(tv::r4(frame_time(s, 50)));
    EXPECT_EQ(f.r.lines.back(), lost) << f.r.out;
}

TEST(Scenes, ALookAlikeCrossingInFrontDoesNotTakeTheBox) {
    // Two crossings mid-way, following either one; and a look-alike passing in front, lower and
    // larger, which hides the target for a few frames and dragged the box onto herself.
    for (const Scene& s : {crossing_scene(false), crossing_scene(true), passing_scene()}) {
        SCOPED_TRACE(s.name);
        const int other = 1 - s.target;
        const Followed f = follow(s);
        ASSERT_EQ(f.r.status, 0) << f.r.err;
        ASSERT_FALSE(f.tracks.empty());
        for (const Track& t : f.tracks) {
            if (t.conf < 0.3) continue;  // not claimed
            const int n = frame_at(s, t.t);
            const cv::Rect2d box = pixels(s, t);
            const double mine = iou(box, *truth(s, n, s.target));
            const double theirs = iou(box, *truth(s, n, other));
            EXPECT_GT(mine, 0.3) << "frame " << n;
            EXPECT_GE(mine, theirs) << "frame " << n;
        }
        // The one in front is never hidden: followed to the end.
        if (s.name == "crossing-front") {
            EXPECT_EQ(f.tracks.size(), static_cast<std::size_t>(s.frames)) << f.r.out;
            EXPECT_EQ(f.r.lines.size(), f.tracks.size()) << f.r.out;
        }
    }
}

TEST(Scenes, AFaceBouncingOffTheEdgesIsFollowedThroughItsTurns) {
    // A face going 30 px a frame, turning at both sides of the picture (frames 22, 44, 66 and 88
    // reverse it): each turn is a move 0.6 face heights off the course it had.
    const Scene s = fast_scene();
    const Followed f = follow(s);
    ASSERT_EQ(f.r.status, 0) << f.r.err;
    EXPECT_EQ(f.tracks.size(), static_cast<std::size_t>(s.frames)) << f.r.out;
    EXPECT_EQ(f.r.lines.size(), f.tracks.size()) << f.r.out;  // no "lost"
    int confident = 0;
    for (const Track& t : f.tracks) {
        const int n = frame_at(s, t.t);
        confident += t.conf >= 0.3;
        EXPECT_GE(iou(pixels(s, t), *truth(s, n, s.target)), 0.5) << "frame " << n;
    }
    // The look is scored on the box; a stray picture may fall below 0.3 (frame 2 at 0.19).
    EXPECT_GE(confident, s.frames - 5) << f.r.out;
}

TEST(Scenes, AManGoingBehindASignIsNotSwappedForAPasserBy) {
    // opencv-doc's street video backward from 79 s: the bald man is crossed by a man in black at
    // 72.9 to 72.4 s and goes behind the sign on the lamp post at 71.3 s, while the man in black
    // walks on beside the post. A confident box must be on the bald man (boxes drawn by hand,
    // 768 x 576 pixels); the track may end at the sign.
    const ToolResult r =
        run_boxfollow({STREET_VIDEO, "69.5", "79", "0.1",
                       box_json(79, 633 / 768.0, 223 / 576.0, 37 / 768.0, 102 / 576.0)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<HandBox> truths = {{75.0, {638, 216, 40, 106}},
                                         {72.5, {487, 205, 33, 95}},
                                         {71.8, {455, 195, 33, 93}},
                                         {71.0, {412, 200, 30, 90}},
                                         {70.0, {367, 170, 28, 85}}};
    const int confident = confident_on(r, truths);
    EXPECT_GE(confident, 3) << r.out;  // followed through the crossing at least
}

TEST(Scenes, AManCrossingALookAlikeIsNotSwappedForHim) {
    // opencv-doc's street video backward from 79 s: the man in the dark jacket and jeans turns
    // round at 68.7 s and crosses, at 67.3 to 66.9 s, a bald man in a dark jacket and jeans going
    // the other way, in front of him; then walks on to the right, past the lamp post at 64 to
    // 63 s. A confident box must be on him (boxes drawn by hand, 768 x 576 pixels); the track
    // may end at the crossing.
    const ToolResult r =
        run_boxfollow({STREET_VIDEO, "62.5", "79", "0.1",
                       box_json(79, 602 / 768.0, 263 / 576.0, 38 / 768.0, 107 / 576.0)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<HandBox> truths = {{75.0, {392, 204, 40, 110}}, {72.0, {259, 168, 41, 111}},
                                         {69.0, {150, 146, 38, 106}}, {68.0, {164, 142, 38, 106}},
                                         {66.5, {250, 141, 38, 106}}, {66.0, {270, 141, 38, 106}},
                                         {65.0, {310, 141, 39, 107}}, {63.5, {390, 145, 40, 111}}};
    const int confident = confident_on(r, truths);
    EXPECT_GE(confident, 4) << r.out;  // followed up to the crossing at least
}

TEST(Scenes, AManWalkingAwayBehindALookAlikeIsNotSwappedForHim) {
    // opencv-doc's street video backward from 62 s: the man all in black walks away (smaller and
    // higher in the picture as time goes back), and at 48.7 to 48.1 s a bald man in a dark jacket
    // and jeans, nearer and larger, walks across in front of him the other way. The box, still
    // at the seed's framing (a third too large), went over to the bald man at 48.1 s and followed
    // him. A confident box must be on the man in black (boxes drawn by hand, 768 x 576 pixels);
    // the track may end at the crossing.
    const ToolResult r =
        run_boxfollow({STREET_VIDEO, "46.5", "62", "0.1",
                       box_json(62, 612 / 768.0, 296 / 576.0, 43 / 768.0, 101 / 576.0)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<HandBox> truths = {{50.0, {612, 279, 35, 84}}, {49.0, {618, 268, 33, 80}},
                                         {48.5, {605, 260, 34, 82}}, {48.0, {578, 249, 36, 85}},
                                         {47.5, {559, 236, 35, 83}}, {47.0, {540, 227, 34, 82}},
                                         {46.5, {524, 216, 34, 80}}};
    const int confident = confident_on(r, truths);
    EXPECT_GE(confident, 3) << r.out;  // followed up to the crossing at least
}

TEST(Scenes, AFastWalkerIsFoundAgainWhereHisCourseTakesHim) {
    // opencv-doc's street video forward from 58 s: the man in the red and dark coat walks right at
    // about 12 px a picture, a box width every four. At 59.1 s CSRT's box stopped on the grass
    // behind him; the search around where he was lost scored him 0.42 to 0.73, never enough for a
    // restart, and the pass ended at 59.1 s while he walked on in plain view. Every sample from
    // 59.5 to 61.5 s must be confident and on him (boxes drawn by hand, 768 x 576 pixels).
    const ToolResult r =
        run_boxfollow({STREET_VIDEO, "58", "61.5", "0.1",
                       box_json(58, 233 / 768.0, 338 / 576.0, 45 / 768.0, 130 / 576.0)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<HandBox> truths = {{59.5, {407, 314, 40, 115}},
                                         {60.0, {456, 302, 40, 115}},
                                         {60.5, {507, 299, 39, 112}},
                                         {61.0, {543, 291, 37, 108}},
                                         {61.5, {568, 277, 37, 97}}};
    EXPECT_EQ(confident_on(r, truths), 5) << r.out;
}

TEST(Scenes, ASmallFaceIsFound) {
    // One face 24 px tall: below what the whole-picture pass finds. On a 960 x 540 frame the tiles
    // are cut from the analysed picture; on a 1080p frame, analysed at 960 x 540 where the face is
    // 12 px, from the frame at full resolution.
    for (const cv::Size size : {cv::Size(960, 540), cv::Size(1920, 1080)}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        cv::Rect2d face;
        const cv::Mat picture = face_picture(0, 24, 0, size.width, size.height, 1000, face);
        const std::string clip = make_clip_from_frames(
            "small-face-" + std::to_string(size.height) + ".mp4",
            RawSpec{size.width, size.height, 10, 10},
            [&](int, std::uint8_t* rgb) {
                cv::Mat out(size, CV_8UC3, rgb);
                cv::cvtColor(picture, out, cv::COLOR_BGR2RGB);
            },
            {"-c:v", "libx264", "-crf", "16", "-pix_fmt", "yuv420p"},
            "small-face-2-" + std::to_string(size.height));
        ASSERT_FALSE(clip.empty());
        const ToolResult r =
            run_boxfollow({clip, "0", "0.5", "0.5", R"({"kind":"face","at":0.25})"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.lines.empty());
        const std::optional<Track> t = parse_track(r.lines[0]);
        ASSERT_TRUE(t) << r.out;  // found at the seed time: no note line
        const cv::Point2d centre((t->x + t->w / 2) * size.width, (t->y + t->h / 2) * size.height);
        EXPECT_TRUE(face.contains(centre)) << r.lines[0];
        EXPECT_NEAR(t->h * size.height, 24, 12);
    }
}

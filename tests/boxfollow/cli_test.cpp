// The real boxfollow binary on clips the tests make: arguments and seeds, the time lists, the
// tracking of a moving square with known positions, occlusion, shot cuts, the debug score lines,
// rotation, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "boxfollow/cuts.h"
#include "common/numbers.h"
#include "support/media.h"
#include "tool.h"

using namespace tv::test;
using tv::boxfollow::CUT_CORR;
using tv::boxfollow::DEFAULT_CUT_DIFF;

namespace {

const std::string USAGE = "usage: boxfollow <video> <from> <to> <step> <seed-json>\n";

// The square of the square scene at frame n as a picture-coordinate box.
struct Truth {
    double x, y, w, h;
};
Truth square_truth(int n, int W, int H) {
    const SquarePos p = square_at(n, W);
    return {static_cast<double>(p.left) / W, static_cast<double>(p.top) / H,
            static_cast<double>(p.side) / W, static_cast<double>(p.side) / H};
}

std::vector<Track> tracks_of(const ToolResult& r) {
    std::vector<Track> out;
    for (const std::string& l : r.lines)
        if (const std::optional<Track> t = parse_track(l)) out.push_back(*t);
    return out;
}

std::vector<std::string> times_of(const ToolResult& r) {
    std::vector<std::string> out;
    for (const Track& t : tracks_of(r)) out.push_back(tv::number_text(t.t));
    return out;
}

// Mid-frame times: t = (n + 0.5) / 30 stays on frame n even after many additions.
double mid(int n) {
    return (n + 0.5) / 30;
}
constexpr double FRAME = 1.0 / 30;

// The square scene with a flat grey block hiding the square (and a margin) for frames
// [first, last].
Clip occlusion_clip(int first, int last) {
    RawSpec spec;
    spec.frames = 90;
    Clip c;
    c.path = make_clip_from_frames(
        "occluded.mp4", spec,
        [=](int n, std::uint8_t* rgb) {
            square_scene(n, 320, 240, rgb);
            if (n < first || n > last) return;
            const SquarePos p = square_at(n, 320);
            for (int y = std::max(0, p.top - 12); y < std::min(240, p.top + p.side + 12); ++y)
                for (int x = std::max(0, p.left - 12); x < std::min(320, p.left + p.side + 12); ++x)
                    for (int k = 0; k < 3; ++k) rgb[(y * 320 + x) * 3 + k] = 128;
        },
        {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"},
        "occlusion-" + std::to_string(first) + "-" + std::to_string(last));
    c.width = 320;
    c.height = 240;
    c.fps = 30;
    c.frames = 90;
    return c;
}

std::string seed_box_at(int n, double at) {
    const Truth s = square_truth(n, 320, 240);
    return box_json(at, s.x, s.y, s.w, s.h);
}

}  // namespace

TEST(Cli, ArgumentAndSeedErrorsComeFirst) {
    // The video does not exist: every one of these fails on its arguments before opening it.
    const std::string v = "/nonexistent/clip.mp4";
    const std::string seed = R"({"kind":"box","at":0.5})";
    const std::vector<std::vector<std::string>> rows = {
        {v, "0", "1", "0.1"},
        {v, "0", "1", "0", seed},
        {v, "0", "1", "-1", seed},
        {v, "0", "1", "abc", seed},
        {v, " 1", "1", "0.1", seed},
        {v, "1s", "1", "0.1", seed},
        {v, "0", "1", "0.1", R"({"at":0.5})"},
        {v, "0", "1", "0.1", R"({"kind":"box"})"},
        {v, "0", "1", "0.1", R"({"kind":"box","at":"0.5"})"},
        {v, "0", "1", "0.1", R"({"kind":"face","at":0.5,"index":1.5})"},
        {v, "0", "1", "0.1", R"([1,2])"},
    };
    for (const auto& args : rows) {
        const ToolResult r = run_boxfollow(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err, USAGE);
        EXPECT_EQ(r.out, "");
    }
    // With good arguments the missing video shows up as the seed frame (the time not rounded).
    const ToolResult missing =
        run_boxfollow({v, "0", "1", "0.1", R"({"kind":"box","at":0.123456789,"extra":[1]})"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "no frame at 0.123456789\n");
    EXPECT_EQ(missing.out, "");
}

TEST(Cli, BadVideosAndSeedTimes) {
    const std::string seed = R"({"kind":"box","at":0.2})";
    for (const std::string& path :
         {empty_file(), text_file(), audio_only_file(), std::string("/tmp")}) {
        ASSERT_FALSE(path.empty());
        const ToolResult r = run_boxfollow({path, "0", "1", "0.1", seed});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.err, "no frame at 0.2\n");
        EXPECT_EQ(r.out, "");
    }
    const Clip c = square_clip();
    ASSERT_FALSE(c.path.empty());
    const ToolResult late =
        run_boxfollow({c.path, "0", "1", "0.1", R"({"kind":"box","at":1e300})"});
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "no frame at " + tv::number_text(1e300) + "\n");

    // A truncated file: frames before the cut track, a seed past it has no frame.
    const std::string cut = truncated_mp4();
    ASSERT_FALSE(cut.empty());
    const ToolResult early = run_boxfollow({cut, "0", "0.5", "0.1", seed});
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_EQ(run_boxfollow({cut, "0", "10", "1", R"({"kind":"box","at":9.9})"}).err,
              "no frame at 9.9\n");
}

TEST(Cli, SeedBoxOutsideThePicture) {
    const Clip c = square_clip();
    ASSERT_FALSE(c.path.empty());
    for (const char* seed :
         {R"({"kind":"box","at":0,"x":1.2})", R"({"kind":"box","at":0,"w":0.0005})",
          R"({"kind":"box","at":0,"x":-1e308,"y":1e308,"w":-1,"h":1e308})",
          R"({"kind":"point","at":0,"x":5,"y":-5})"}) {
        const ToolResult r = run_boxfollow({c.path, "0", "1", "0.1", seed});
        EXPECT_EQ(r.status, 1) << seed;
        EXPECT_EQ(r.err, "the seed box is outside the picture\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, TimeListsAndLineOrder) {
    const Clip c = square_clip();
    ASSERT_FALSE(c.path.empty());
    const std::string seed = seed_box_at(15, 0.5);
    const ToolResult r = run_boxfollow({c.path, "0", "1", "0.1", seed, "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(times_of(r), (std::vector<std::string>{"0.5", "0.6", "0.7", "0.8", "0.9", "1.0",
                                                     "0.4", "0.3", "0.2", "0.1", "0.0"}));
    EXPECT_EQ(r.lines.size(), 11u);

    struct Row {
        std::vector<std::string> range;  // from, to, step
        double at;
        std::vector<std::string> times;
    };
    const Row rows[] = {
        {{"0", "2", "1"}, 2, {"2.0", "1.0", "0.0"}},      // seedAt == to, whole numbers
        {{"0", "1", "0.5"}, 1.5, {"1.0", "0.5", "0.0"}},  // seedAt past to: no forward lines
        {{"1", "2", "0.5"}, 1, {"1.0", "1.5", "2.0"}},    // seedAt == from: no backward pass
        {{"-0.3", "0.1", "0.1"}, 0, {"0.0", "0.1", "-0.1", "-0.2", "-0.3"}},  // negative from
        {{"0", "1", "1e300"}, 0.5, {"0.5"}},
        {{"0", "1", "1e-300"}, 0.5, {"0.5"}},
        {{"nan", "0.6", "0.1"}, 0.5, {"0.5", "0.6"}},
    };
    for (const Row& row : rows) {
        const ToolResult q = run_boxfollow({c.path, row.range[0], row.range[1], row.range[2],
                                            R"({"kind":"box","at":)" + tv::number_text(row.at) +
                                                R"(,"x":0.3,"y":0.3,"w":0.3,"h":0.3})"});
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(times_of(q), row.times) << testing::PrintToString(row.range) << " at " << row.at;
        EXPECT_EQ(tracks_of(q).size(), q.lines.size());  // no lost lines
    }
}

TEST(Cli, FollowsTheMovingSquare) {
    const Clip c = square_clip();
    ASSERT_FALSE(c.path.empty());
    const int n0 = 45;
    const ToolResult r =
        run_boxfollow({c.path, "0", "3", tv::number_text(FRAME), seed_box_at(n0, mid(n0))});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Track> tracks = tracks_of(r);
    ASSERT_EQ(tracks.size(), r.lines.size()) << "a pass stopped early: " << r.out;
    EXPECT_EQ(tracks.size(), 90u);
    double sum = 0;
    for (const Track& t : tracks) {
        const int n = static_cast<int>(std::floor(t.t * 30));
        const Truth s = square_truth(n, 320, 240);
        const double v = iou(t.x, t.y, t.w, t.h, s.x, s.y, s.w, s.h);
        sum += v;
        EXPECT_GE(t.conf, 0.3) << "at " << t.t;
        EXPECT_GT(v, 0.3) << "at " << t.t;
    }
    EXPECT_GE(sum / tracks.size(), 0.7);
}

TEST(Cli, FullOcclusionEndsThePass) {
    // Hidden from frame 40 (1.3333 s) to frame 64 (0.83 s): the first listed time on frame 40
    // opens the low-confidence run, and 0.5 s later the pass stops with that time.
    const Clip c = occlusion_clip(40, 64);
    ASSERT_FALSE(c.path.empty());
    const ToolResult r =
        run_boxfollow({c.path, "0", "2.5", tv::number_text(FRAME), seed_box_at(15, mid(15))});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    const std::string lost = "lost " + tv::number_text(tv::r4(mid(40)));
    auto it = std::find(r.lines.begin(), r.lines.end(), lost);
    ASSERT_NE(it, r.lines.end()) << r.out;
    // Lines for every time up to the stop: 40 .. 55 (0.5 s) all written, low.
    const std::vector<Track> fwd = tracks_of(ToolResult{0, "", "", {r.lines.begin(), it}});
    ASSERT_GE(fwd.size(), 2u);
    EXPECT_EQ(tv::number_text(fwd.back().t), tv::number_text(tv::r4(mid(55))));
    for (const Track& t : fwd) {
        if (t.t < mid(40) - 0.001) {
            EXPECT_GE(t.conf, 0.3) << t.t;
        } else {
            EXPECT_LT(t.conf, 0.3) << t.t;
        }
    }
    // The backward pass (frames 15 .. 0) is clear.
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.rfind("lost", 0) == 0; }),
              1);
}

TEST(Cli, HardCutEndsBothPasses) {
    const Clip c = cut_clip();
    ASSERT_FALSE(c.path.empty());
    const std::string step = tv::number_text(FRAME);
    // Seed before the cut: forward lines up to frame 44, then "lost" at the first time after it.
    const ToolResult f = run_boxfollow({c.path, "1.2", "2", step, seed_box_at(40, mid(40))});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string lost = "lost " + tv::number_text(tv::r4(mid(CUT_FRAME)));
    const auto it = std::find(f.lines.begin(), f.lines.end(), lost);
    ASSERT_NE(it, f.lines.end()) << f.out;
    ASSERT_NE(it, f.lines.begin());
    EXPECT_EQ(tv::number_text(parse_track(*(it - 1))->t),
              tv::number_text(tv::r4(mid(CUT_FRAME - 1))));
    EXPECT_EQ(f.lines.back().rfind("lostb", 0), std::string::npos);

    // Seed after the cut: the backward pass ends at the first time before it.
    const ToolResult b =
        run_boxfollow({c.path, "1", "1.7", step, box_json(mid(50), 0.3, 0.3, 0.4, 0.4)});
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_FALSE(b.lines.empty());
    EXPECT_EQ(b.lines.back(), "lostb " + tv::number_text(tv::r4(mid(CUT_FRAME - 1))));
}

TEST(Cli, DebugScoreLinesAndCutThreshold) {
    const Clip c = cut_clip();
    ASSERT_FALSE(c.path.empty());
    const std::vector<std::string> args = {c.path, "1.4", "1.6", "0.05", seed_box_at(42, 1.41)};
    // Forward times 1.41, 1.46, 1.51 (the first after the cut at 1.5), 1.56; backward 1.41 alone.
    const ToolResult quiet = run_boxfollow(args);
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.lines.back(), "lost 1.51");

    const ToolResult dbg = run_boxfollow(args, {{"TV_TRACK_DEBUG", ""}});
    ASSERT_EQ(dbg.status, 0);
    EXPECT_EQ(dbg.out, quiet.out);
    // One score line per compared pair: 1.46 and 1.51 forward; backward has a single time.
    std::vector<std::string> err_lines;
    for (std::size_t s = 0, e; (e = dbg.err.find('\n', s)) != std::string::npos; s = e + 1)
        err_lines.push_back(dbg.err.substr(s, e - s));
    ASSERT_EQ(err_lines.size(), 2u) << dbg.err;
    double t = 0, diff = 0, corr = 0;
    ASSERT_EQ(std::sscanf(err_lines[0].c_str(), "cut %lf %lf %lf", &t, &diff, &corr), 3);
    EXPECT_EQ(t, 1.46);
    EXPECT_LT(diff, DEFAULT_CUT_DIFF);
    EXPECT_GT(corr, CUT_CORR);
    ASSERT_EQ(std::sscanf(err_lines[1].c_str(), "cut %lf %lf %lf", &t, &diff, &corr), 3);
    EXPECT_EQ(t, 1.51);
    EXPECT_GT(diff, DEFAULT_CUT_DIFF);
    EXPECT_LT(corr, CUT_CORR);
    // Every value is r4 number text.
    for (const std::string& l : err_lines)
        for (std::size_t p = l.find('.'); p != std::string::npos; p = l.find('.', p + 1))
            EXPECT_LE(std::min(l.size(), l.find_first_not_of("0123456789", p + 1)) - p - 1, 4u)
                << l;

    // A high threshold lets the pass run through the cut; a non-number keeps the default.
    const ToolResult high = run_boxfollow(args, {{"TV_TRACK_CUT", "1000"}});
    EXPECT_EQ(std::find(high.lines.begin(), high.lines.end(), "lost 1.51"), high.lines.end());
    const ToolResult word = run_boxfollow(args, {{"TV_TRACK_CUT", "abc"}});
    EXPECT_EQ(word.out, quiet.out);
}

TEST(Cli, RotatedVideoBoxesReferToTheUprightPicture) {
    // Stored 320 x 240, shown 240 x 320: a stored pixel (x, y) is shown at (240 - y, x), as
    // the ffmpeg program shows it.
    const Clip c = rotated_clip(90);
    ASSERT_FALSE(c.path.empty());
    const auto upright = [](int n) {
        const SquarePos p = square_at(n, 320);
        return Truth{(240.0 - p.top - p.side) / 240, p.left / 320.0, p.side / 240.0,
                     p.side / 320.0};
    };
    const Truth s = upright(5);
    const ToolResult r = run_boxfollow(
        {c.path, "0", "0.9", tv::number_text(FRAME), box_json(mid(5), s.x, s.y, s.w, s.h)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Track> tracks = tracks_of(r);
    ASSERT_EQ(tracks.size(), r.lines.size());
    ASSERT_GE(tracks.size(), 25u);
    double sum = 0;
    for (const Track& t : tracks) {
        const Truth u = upright(static_cast<int>(std::floor(t.t * 30)));
        sum += iou(t.x, t.y, t.w, t.h, u.x, u.y, u.w, u.h);
    }
    EXPECT_GE(sum / tracks.size(), 0.7);
}

TEST(Cli, PointSeedsNearTheEdges) {
    const Clip c = square_clip();
    ASSERT_FALSE(c.path.empty());
    // 320 x 240: the square is 28.8 pixels, w 0.09, h 0.12. The first line is the seed box.
    struct Row {
        const char* seed;
        const char* first;
    };
    const Row rows[] = {
        {R"({"kind":"point","at":0.5,"x":0.99,"y":0.99})",
         R"({"t":0.5,"x":0.945,"y":0.88,"w":0.055,"h":0.12,"conf":1.0})"},
        {R"({"kind":"point","at":0.5,"x":0.01,"y":0.01})",
         R"({"t":0.5,"x":0.0,"y":0.0,"w":0.09,"h":0.07,"conf":1.0})"},
        {R"({"kind":"point","at":0.5})",
         R"({"t":0.5,"x":0.455,"y":0.44,"w":0.09,"h":0.12,"conf":1.0})"},
    };
    for (const Row& row : rows) {
        const ToolResult r = run_boxfollow({c.path, "0", "0.6", "0.1", row.seed});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0], row.first);
    }
}

TEST(Cli, RealShotCut) {
    // Megamind.avi (opencv-doc) cuts to a new shot at 4.129 s (the ffmpeg program's scene filter
    // finds it there too). Sampled every 0.1 s, 4.1 is the last time before it and 4.2 the first
    // after it, whichever way the pass runs.
    const std::string clip = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
    ASSERT_TRUE(std::filesystem::exists(clip));
    const ToolResult f =
        run_boxfollow({clip, "3.8", "4.6", "0.1", box_json(3.8, 0.3, 0.3, 0.4, 0.4)});
    ASSERT_EQ(f.status, 0) << f.err;
    ASSERT_EQ(f.lines.size(), 5u) << f.out;
    EXPECT_EQ(tv::number_text(parse_track(f.lines[3])->t), "4.1");
    EXPECT_EQ(f.lines[4], "lost 4.2");
    const ToolResult b =
        run_boxfollow({clip, "3.8", "4.6", "0.1", box_json(4.5, 0.3, 0.3, 0.4, 0.4)});
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_FALSE(b.lines.empty());
    EXPECT_EQ(b.lines.back(), "lostb 4.1");
}

TEST(Cli, TinySeedBoxIsFollowed) {
    // Just over the 0.001 limit: less than a pixel, followed through a larger box around it and
    // reported at its own size, staying on the moving square (a checkerboard, so a small context
    // may slip by a cell).
    const Clip c = square_clip();
    ASSERT_FALSE(c.path.empty());
    const Truth s = square_truth(15, 320, 240);
    const ToolResult r = run_boxfollow(
        {c.path, "0", "1", "0.1",
         box_json(mid(15), s.x + s.w / 2 - 0.0006, s.y + s.h / 2 - 0.0008, 0.0012, 0.0016)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Track> tracks = tracks_of(r);
    ASSERT_EQ(tracks.size(), r.lines.size()) << r.out;
    EXPECT_EQ(tracks.size(), 10u);
    for (const Track& t : tracks) {
        const Truth u = square_truth(static_cast<int>(std::floor(t.t * 30)), 320, 240);
        EXPECT_LT(t.w, 0.01);
        EXPECT_NEAR(t.x + t.w / 2, u.x + u.w / 2, u.w / 2) << t.t;
        EXPECT_NEAR(t.y + t.h / 2, u.y + u.h / 2, u.h / 2) << t.t;
    }
}

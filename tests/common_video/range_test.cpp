// The range reader against a straight decode of the whole clip, and its ends: normal, failed, and
// files that are not video at all.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/video.h"
#include "reference.h"
#include "support/media.h"

namespace {

using tv::test::Clip;

struct Read {
    std::vector<tv::FrameView> views;  // data pointers are not kept valid; times and sizes are
    bool ok_pixels = true;
    std::string error;  // the Error's text, empty when the range simply ended
    tv::Error failure;
};

// Reads the whole range, checking each frame's pixels against the reference on the way.
Read read_range(const std::string& path, double from, double to, const tv::test::Reference* ref) {
    Read out;
    tv::Result<tv::RangeReaderPtr> r = tv::open_range(path, from, to);
    if (!r.ok()) {
        out.error = "no reader";
        return out;
    }
    for (;;) {
        const tv::Result<std::optional<tv::FrameView>> next = tv::next_frame(**r);
        if (!next.ok()) {
            out.failure = next.error();
            out.error = out.failure.text;
            break;
        }
        if (!*next) break;
        const tv::FrameView* v = &**next;
        if (ref) {
            bool found = false;
            for (const auto& f : ref->frames)
                if (f.time == v->time) {
                    found = true;
                    out.ok_pixels = out.ok_pixels && tv::test::same_pixels(*v, f.stored);
                }
            out.ok_pixels = out.ok_pixels && found;
        }
        EXPECT_GE(v->stride, 4 * v->width);
        out.views.push_back(*v);
    }
    return out;
}

std::vector<double> times_of(const Read& r) {
    std::vector<double> ts;
    for (const auto& v : r.views) ts.push_back(v.time);
    return ts;
}

std::vector<double> expected_times(const tv::test::Reference& ref, double from, double to) {
    std::vector<double> ts;
    for (const auto& f : ref.frames)
        if (f.time >= std::max(from, 0.0) - 1e-6 && f.time < to - 1e-6) ts.push_back(f.time);
    return ts;
}

class RangeReads : public testing::TestWithParam<Clip (*)()> {};

TEST_P(RangeReads, FramesOfTheRangeInOrderWithTheReferencePixels) {
    const Clip clip = GetParam()();
    ASSERT_FALSE(clip.path.empty());
    const auto ref = tv::test::decode_reference(clip.path, tv::test::Keep::stored);
    ASSERT_TRUE(ref);
    const double inf = std::numeric_limits<double>::infinity();
    const double frame = 1.0 / clip.fps;
    const double end = ref->frames.back().time;
    const struct {
        double from, to;
    } ranges[] = {
        {0, inf},                          // everything
        {1.0, 2.0},                        // a frame at exactly 2.0 ends it
        {1.0 + frame / 3, 1.5},            // from between two frames: the next one first
        {-2, 0.5},                         // a negative from counts as 0
        {end - 0.5, end + 10},             // to past the end
        {end - 2.5 * frame, end + frame},  // the last frames, after the last keyframe
        {0.5, 0.5},                        // empty
        {2.0, 1.0},                        // reversed: empty
        {end + 1, inf},                    // past the end: empty
    };
    for (const auto& rg : ranges) {
        const Read got = read_range(clip.path, rg.from, rg.to, &*ref);
        EXPECT_EQ(got.error, "") << rg.from << ".." << rg.to;
        EXPECT_EQ(times_of(got), expected_times(*ref, rg.from, rg.to)) << rg.from << ".." << rg.to;
        EXPECT_TRUE(got.ok_pixels) << rg.from << ".." << rg.to;
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, RangeReads,
                         testing::Values(tv::test::long_gop_clip, tv::test::ts_clip));

TEST(RangeReader, SecondsOnTheFilesTimeline) {
    // 30 fps from 0: from 1 to 2 is frames 30..59, at n / 30 s; the MPEG-TS copy, whose stream
    // starts near 1.47 s, gives the same times.
    for (const Clip& clip : {tv::test::long_gop_clip(), tv::test::ts_clip()}) {
        ASSERT_FALSE(clip.path.empty());
        const Read got = read_range(clip.path, 1.0, 2.0, nullptr);
        ASSERT_EQ(got.views.size(), 30u) << clip.path;
        for (int i = 0; i < 30; ++i)
            EXPECT_NEAR(got.views[i].time, (30 + i) / 30.0, 1e-9) << clip.path;
        EXPECT_EQ(got.views[0].width, 320);
        EXPECT_EQ(got.views[0].height, 240);
    }
}

TEST(RangeReader, StoredOrientationForARotatedVideo) {
    const Clip clip = tv::test::rotated_clip(90);
    ASSERT_FALSE(clip.path.empty());
    tv::RangeReaderPtr r = tv::test::range(clip.path, 0, 1);
    ASSERT_TRUE(r);
    const auto v = tv::test::next(*r);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(v->height, 240);
    const auto tl = tv::test::pixel(*v, 5, 5);  // red, as stored
    EXPECT_GT(tl.r, 200);
    EXPECT_LT(tl.g, 60);
    EXPECT_LT(tl.b, 60);
    EXPECT_EQ(tl.a, 255);
}

TEST(RangeReader, EachFrameReportsItsOwnSize) {
    const Clip clip = tv::test::size_change_clip();
    ASSERT_FALSE(clip.path.empty());
    const Read got = read_range(clip.path, 0, 100, nullptr);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.views.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(got.views[i].width, i < 30 ? 320 : 160) << i;
        EXPECT_EQ(got.views[i].height, i < 30 ? 240 : 120) << i;
        EXPECT_NEAR(got.views[i].time, i / 30.0, 1e-9) << i;
    }
}

TEST(RangeReader, SquareIsWhereTheClipSaysItIs) {
    // The test clips' promise: frame n shows the square at square_at(n).
    const Clip clip = tv::test::square_clip();
    ASSERT_FALSE(clip.path.empty());
    tv::RangeReaderPtr r = tv::test::range(clip.path, 0, 100);
    ASSERT_TRUE(r);
    int n = 0;
    while (auto v = tv::test::next(*r)) {
        const tv::test::SquarePos sq = tv::test::square_at(n, clip.width);
        const auto in = tv::test::pixel(*v, sq.left + 4, sq.top + 4);   // yellow cell
        const auto out = tv::test::pixel(*v, sq.left - 3, sq.top + 4);  // background
        EXPECT_GT(in.r, 200) << n;
        EXPECT_GT(in.g, 160) << n;
        EXPECT_LT(out.r, 200) << n;
        ++n;
    }
    EXPECT_EQ(n, clip.frames);
}

TEST(RangeReader, NotAVideo) {
    const std::string paths[] = {
        tv::test::media_dir() + "/no-such-file.mp4",
        tv::test::media_dir(),  // a directory
        tv::test::empty_file(),
        tv::test::text_file(),
        tv::test::audio_only_file(),
    };
    for (const std::string& p : paths) {
        ASSERT_FALSE(p.empty());
        const auto range = tv::open_range(p, 0, 10);
        ASSERT_FALSE(range.ok()) << p;
        EXPECT_EQ(range.error().stage, tv::Stage::open) << p << ": " << describe(range.error());
        const auto grabber = tv::open_grabber(p);
        ASSERT_FALSE(grabber.ok()) << p;
        EXPECT_EQ(grabber.error().text, range.error().text) << p;
    }
}

TEST(RangeReader, PathsAreLocalFiles) {
    // Relative to the working directory; a name that looks like a URL is a (missing) file, never
    // a network address.
    const Clip clip = tv::test::square_clip();
    ASSERT_FALSE(clip.path.empty());
    const std::string relative = std::filesystem::relative(clip.path).string();
    ASSERT_NE(relative.front(), '/');
    EXPECT_TRUE(tv::open_range(relative, 0, 1).ok());
    EXPECT_TRUE(tv::open_grabber(relative).ok());
    // A relative name that begins like one of FFmpeg's protocols.
    std::filesystem::copy_file(clip.path, tv::test::media_dir() + "/http:odd.mp4",
                               std::filesystem::copy_options::overwrite_existing);
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(tv::test::media_dir());
    const bool opened = tv::open_range("http:odd.mp4", 0, 1).ok();
    std::filesystem::current_path(here);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(tv::open_range("http://127.0.0.1:9/clip.mp4", 0, 1).ok());
    EXPECT_FALSE(tv::open_grabber("concat:" + clip.path + "|" + clip.path).ok());
}

TEST(RangeReader, TruncatedFiles) {
    // Cut after 60 % of the bytes. The mp4's index promises samples the file no longer holds:
    // FFmpeg hands out the partial one as corrupt and the decoder rejects it, so the reader
    // fails, after the frames before the cut. The MPEG-TS simply ends (the demuxer reports a
    // plain end of file), which is a normal end.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {{tv::test::truncated_mp4(), "Invalid data found when processing input"},
                 {tv::test::truncated_ts(), ""}};
    for (const auto& c : cases) {
        ASSERT_FALSE(c.path.empty());
        const Read got = read_range(c.path, 0, 100, nullptr);
        EXPECT_EQ(got.error, c.error) << c.path;
        if (!c.error.empty()) {  // the step and the time reached: the last good frame's
            EXPECT_EQ(got.failure.stage, tv::Stage::decode) << c.path;
            ASSERT_FALSE(got.views.empty());
            EXPECT_DOUBLE_EQ(got.failure.time, got.views.back().time) << c.path;
        }
        EXPECT_GT(got.views.size(), 100u) << c.path;
        EXPECT_LT(got.views.size(), 300u) << c.path;
        for (std::size_t i = 0; i < got.views.size(); ++i)
            EXPECT_NEAR(got.views[i].time, i / 30.0, 1e-9) << c.path;

        // The grabber shows what is there and nothing past it, in any order.
        const double last = got.views.back().time;
        tv::GrabberPtr g = tv::test::grabber(c.path);
        ASSERT_TRUE(g) << c.path;
        for (double t : {1.0, last, last + 1, 9.5, 0.5, last - 0.2}) {
            const auto v = tv::test::grab(*g, t);
            EXPECT_EQ(v.has_value(), t <= last) << c.path << " at " << t;
        }
    }
}

TEST(RangeReader, OversizedFramesFail) {
    // One 17000 x 16 grey frame: wider than any frame the tools accept.
    const std::string path =
        tv::test::make_clip("wide.nut", {"-f", "lavfi", "-i", "color=c=gray:s=17000x16:d=0.04",
                                         "-frames:v", "1", "-c:v", "rawvideo", "-pix_fmt", "gray"});
    ASSERT_FALSE(path.empty());
    tv::RangeReaderPtr r = tv::test::range(path, 0, 10);
    ASSERT_TRUE(r);
    const auto next = tv::next_frame(*r);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().text, "the frame size is too large");
    EXPECT_EQ(next.error().stage, tv::Stage::decode);
    const auto g = tv::open_grabber(path);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().text, "the frame size is too large");
}

}  // namespace

// Upper-body seeds on made pictures: pedestrians of opencv-doc's street video, softened so their
// faces no longer read as faces, scaled and set side by side on grey. At 0.14 to 0.59 of the
// frame's height every one of them is found on the whole picture, and `index` counts them from
// the left; at about 0.06, where only the tiles find them, too, and at a later candidate time.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"
#include "tool.h"

using namespace tv::test;

namespace {

const std::string VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// One pedestrian of frame 200 (with the road around them), scaled and placed on the picture.
struct Placed {
    const char* crop;  // w:h:x:y in the 768 x 576 frame
    double scale;
    int x;       // left edge on the 960 x 540 picture
    int width;   // the crop's width after scaling
    int height;  // and its height
};
constexpr int W = 960, H = 540, FLOOR = 20;  // the patches stand FLOOR pixels above the bottom
const std::vector<Placed> PEOPLE = {
    {"56:96:69:136", 1.2, 40, 67, 115},      // 74 px tall
    {"62:108:204:175", 2.0, 200, 124, 216},  // 152 px
    {"62:112:471:126", 2.6, 400, 161, 291},  // 205 px
    {"66:140:600:246", 3.0, 660, 198, 420},  // 318 px
};

// The scaled patches appear at `from` seconds (grey before) and stand `floor` pixels above the
// bottom.
std::string people_clip(const std::string& name, const std::vector<Placed>& people, double from = 0,
                        int floor = FLOOR) {
    if (!std::filesystem::exists(VTEST)) return {};
    std::ostringstream graph;
    graph << "[0:v]select=eq(n\\,200),setpts=PTS-STARTPTS,gblur=sigma=1.5,split=" << people.size();
    for (std::size_t i = 0; i < people.size(); ++i) graph << "[s" << i << "]";
    graph << ";";
    for (std::size_t i = 0; i < people.size(); ++i)
        graph << "[s" << i << "]crop=" << people[i].crop << ",scale=iw*" << people[i].scale
              << ":-2[p" << i << "];";
    graph << "[1:v]";
    for (std::size_t i = 0; i < people.size(); ++i) {
        graph << "[p" << i << "]overlay=x=" << people[i].x << ":y=H-h-" << floor
              << ":enable='gte(t\\," << from << ")'";
        if (i + 1 < people.size()) graph << "[o" << i << "];[o" << i << "]";
    }
    graph << ",format=yuv420p[v]";
    std::ostringstream background;
    background << "color=c=gray:s=" << W << "x" << H << ":r=10:d=1";
    return make_clip(
        name, {"-i", VTEST, "-f", "lavfi", "-i", background.str(), "-filter_complex", graph.str(),
               "-map", "[v]", "-t", "1", "-r", "10", "-c:v", "libx264", "-g", "10"});
}

// Seeds on the person `index` (counted from the left) at `at` seconds, with the search reaching
// `search` seconds on, and checks that the box lies on the patch p, which stands `floor` pixels
// above the bottom: its centre within the patch's columns, its top within the patch, and no taller
// than the patch.
void expect_seed_on(const std::string& clip, int index, const std::string& at,
                    const std::string& search, const Placed& p, int floor = FLOOR) {
    SCOPED_TRACE("index " + std::to_string(index));
    const std::string seed =
        R"({"kind":"face","at":)" + at + R"(,"index":)" + std::to_string(index) + "}";
    const ToolResult r =
        run_boxfollow({clip, "0.5", "0.5", "1", seed}, {{"TV_TRACK_SEARCH", search}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(r.lines[0], "note body 0.5");
    const std::optional<Track> t = parse_track(r.lines[1]);
    ASSERT_TRUE(t) << r.lines[1];
    const double cx = (t->x + t->w / 2) * W, top = t->y * H;
    EXPECT_GT(cx, p.x);
    EXPECT_LT(cx, p.x + p.width);
    EXPECT_GE(top, H - floor - p.height - 2);
    EXPECT_LT(t->h * H, p.height);
}

}  // namespace

TEST(Bodies, EveryPersonFoundAndCountedFromTheLeft) {
    ASSERT_TRUE(std::filesystem::exists(VTEST));
    const std::string clip = people_clip("people-by-size.mp4", PEOPLE);
    ASSERT_FALSE(clip.empty());
    struct Case {
        int index;
        std::size_t person;
    };
    // An index past the last person takes the rightmost one.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{9, 3}})
        expect_seed_on(clip, c.index, "0.5", "0", PEOPLE[c.person]);
}

TEST(Bodies, SmallPeopleFoundOnTilesAtALaterTime) {
    // Three pedestrians about 32 px tall (0.06 of the picture; NanoDet on the whole picture finds
    // nobody below 0.09) appear at 0.4 s; from the seed 0.3 the search finds them at 0.5.
    ASSERT_TRUE(std::filesystem::exists(VTEST));
    const std::vector<Placed> small = {
        {"56:96:69:136", 0.5, 200, 28, 48},
        {"62:108:204:175", 0.45, 450, 28, 48},
        {"62:112:471:126", 0.42, 700, 26, 48},
    };
    const int floor = 240;
    const std::string clip = people_clip("small-people.mp4", small, 0.4, floor);
    ASSERT_FALSE(clip.empty());
    for (const int index : {0, 1, 2})
        expect_seed_on(clip, index, "0.3", "0.2", small[static_cast<std::size_t>(index)], floor);
}

TEST(Bodies, APersonFillingTwoThirdsOfThePictureBesideASmallerOne) {
    // A pedestrian scaled to 0.67 of the picture's height (360 px of 540): NanoDet on the whole
    // picture scores him 0.16 beside a smaller person, under its 0.45; the picture looked at again
    // at half its size in the network's input finds him. The smaller one is on the left.
    ASSERT_TRUE(std::filesystem::exists(VTEST));
    const std::vector<Placed> people = {
        {"62:112:471:126", 2.6, 200, 161, 291},  // 205 px
        {"66:140:600:246", 3.4, 500, 224, 476},  // 360 px
    };
    const std::string clip = people_clip("large-person.mp4", people);
    ASSERT_FALSE(clip.empty());
    for (const int index : {0, 1})
        expect_seed_on(clip, index, "0.5", "0", people[static_cast<std::size_t>(index)]);
}

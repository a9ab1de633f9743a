// Upper-body seeds on a made picture: four pedestrians of opencv-doc's street video, softened so
// their faces no longer read as faces, scaled to 0.14 to 0.59 of the frame's height and set side
// by side on grey. Every one of them is found, and `index` counts them from the left.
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

std::string people_clip() {
    if (!std::filesystem::exists(VTEST)) return {};
    std::ostringstream graph;
    graph << "[0:v]select=eq(n\\,200),setpts=PTS-STARTPTS,gblur=sigma=1.5,split=" << PEOPLE.size();
    for (std::size_t i = 0; i < PEOPLE.size(); ++i) graph << "[s" << i << "]";
    graph << ";";
    for (std::size_t i = 0; i < PEOPLE.size(); ++i)
        graph << "[s" << i << "]crop=" << PEOPLE[i].crop << ",scale=iw*" << PEOPLE[i].scale
              << ":-2[p" << i << "];";
    graph << "[1:v]";
    for (std::size_t i = 0; i < PEOPLE.size(); ++i) {
        graph << "[p" << i << "]overlay=x=" << PEOPLE[i].x << ":y=H-h-" << FLOOR;
        if (i + 1 < PEOPLE.size()) graph << "[o" << i << "];[o" << i << "]";
    }
    graph << ",format=yuv420p[v]";
    std::ostringstream background;
    background << "color=c=gray:s=" << W << "x" << H << ":r=10:d=1";
    return make_clip("people-by-size.mp4", {"-i", VTEST, "-f", "lavfi", "-i", background.str(),
                                            "-filter_complex", graph.str(), "-map", "[v]", "-t",
                                            "1", "-r", "10", "-c:v", "libx264", "-g", "10"});
}

}  // namespace

TEST(Bodies, EveryPersonFoundAndCountedFromTheLeft) {
    ASSERT_TRUE(std::filesystem::exists(VTEST));
    const std::string clip = people_clip();
    ASSERT_FALSE(clip.empty());
    struct Case {
        int index;
        std::size_t person;
    };
    // An index past the last person takes the rightmost one.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{9, 3}}) {
        const std::string seed =
            R"({"kind":"face","at":0.5,"index":)" + std::to_string(c.index) + "}";
        const ToolResult r =
            run_boxfollow({clip, "0.5", "0.5", "1", seed}, {{"TV_TRACK_SEARCH", "0"}});
        ASSERT_EQ(r.status, 0) << "index " << c.index << ": " << r.err;
        ASSERT_EQ(r.lines.size(), 2u) << "index " << c.index << ": " << r.out;
        EXPECT_EQ(r.lines[0], "note body 0.5") << "index " << c.index;
        const std::optional<Track> t = parse_track(r.lines[1]);
        ASSERT_TRUE(t) << r.lines[1];
        // The box lies on that person's patch: its centre within the patch's columns, its top
        // within the patch, and it is no taller than the patch.
        const Placed& p = PEOPLE[c.person];
        const double cx = (t->x + t->w / 2) * W, top = t->y * H;
        EXPECT_GT(cx, p.x) << "index " << c.index;
        EXPECT_LT(cx, p.x + p.width) << "index " << c.index;
        EXPECT_GE(top, H - FLOOR - p.height - 2) << "index " << c.index;
        EXPECT_LT(t->h * H, p.height) << "index " << c.index;
    }
}

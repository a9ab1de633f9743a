// pick, centreAt, the box vote and the point choice on small hand-drawn label images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pick.h"

namespace {

using tv::mattecut::LabelImage;
using tv::mattecut::Labels;

// Rows of characters: '.' is background, a digit is that label.
struct Drawn {
    std::vector<std::int32_t> px;
    LabelImage img;
};

Drawn draw(const std::vector<std::string>& rows, int padding = 0) {
    Drawn d;
    const int mw = static_cast<int>(rows.at(0).size());
    const int stride = mw + padding;
    d.px.assign(static_cast<std::size_t>(stride) * rows.size(), -7);  // padding: never read
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int k = 0; k < mw; ++k) {
            const char c = rows[r][static_cast<std::size_t>(k)];
            d.px[r * static_cast<std::size_t>(stride) + static_cast<std::size_t>(k)] =
                c == '.' ? 0 : c - '0';
        }
    }
    d.img = {d.px.data(), mw, static_cast<int>(rows.size()), stride};
    return d;
}

tv::Select sel(std::string kind, std::optional<double> x, std::optional<double> y,
               std::optional<double> w = std::nullopt, std::optional<double> h = std::nullopt) {
    tv::Select s;
    s.kind = std::move(kind);
    s.x = x;
    s.y = y;
    s.w = w;
    s.h = h;
    return s;
}

tv::Opts track(std::vector<tv::Centre> centres) {
    tv::Opts o;
    o.track = std::move(centres);
    return o;
}

// 10 x 10: object 1 top-left, object 2 bottom-right.
const std::vector<std::string> TWO = {
    "11........",  //
    "11........",  //
    "..........",  //
    "..........",  //
    "..........",  //
    "..........",  //
    "..........",  //
    "..........",  //
    "........22",  //
    "........22",  //
};

TEST(CentreAt, FollowsTheSelectOrTheNearestTrackEntry) {
    struct Case {
        const char* what;
        tv::Select select;
        tv::Opts opts;
        double time;
        std::optional<tv::mattecut::Point> want;
    };
    const auto t12 = track({{1.0, 0.1, 0.2}, {2.0, 0.3, 0.4}});
    const Case cases[] = {
        {"point", sel("point", 0.25, 0.75), {}, 0, tv::mattecut::Point{0.25, 0.75}},
        {"box centre", sel("box", 0.2, 0.4, 0.2, 0.4), {}, 0, tv::mattecut::Point{0.3, 0.6}},
        {"absent w counts as 0",
         sel("box", 0.2, 0.4, std::nullopt, 0.4),
         {},
         0,
         tv::mattecut::Point{0.2, 0.6}},
        {"no x", sel("point", std::nullopt, 0.5), {}, 0, std::nullopt},
        {"no y", sel("point", 0.5, std::nullopt), {}, 0, std::nullopt},
        {"track, nearer to 1.0", sel("point", 0.9, 0.9), t12, 1.4, tv::mattecut::Point{0.1, 0.2}},
        {"track, equally near: the earlier entry", sel("point", 0.9, 0.9), t12, 1.5,
         tv::mattecut::Point{0.1, 0.2}},
        {"track, nearer to 2.0", sel("point", 0.9, 0.9), t12, 1.6, tv::mattecut::Point{0.3, 0.4}},
        {"unsorted track, equally near: first listed", sel("point", std::nullopt, std::nullopt),
         track({{2.0, 0.3, 0.4}, {1.0, 0.1, 0.2}}), 1.5, tv::mattecut::Point{0.3, 0.4}},
        {"track ignores the box size", sel("box", 0.5, 0.5, 0.2, 0.2), track({{0, 0.7, 0.8}}), 0,
         tv::mattecut::Point{0.7, 0.8}},
        {"centre overflows to infinity", sel("point", 1.7e308, 0.5, 1e308), {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = tv::mattecut::centreAt(c.select, c.opts, c.time);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            EXPECT_DOUBLE_EQ(got->x, c.want->x) << c.what;
            EXPECT_DOUBLE_EQ(got->y, c.want->y) << c.what;
        }
    }
}

TEST(PointChoice, LabelUnderThePointElseTheNearest) {
    // Object 1 five pixels left of column 5, object 2 three pixels right of it, row 2.
    const Drawn d = draw({
        ".........",  //
        ".........",  //
        "1.......2",  //
        ".........",  //
    });
    // mw 9, mh 4: the point (5.5/9, 2.5/4) falls on column 5, row 2.
    EXPECT_EQ(tv::mattecut::point_choice(d.img, {5.5 / 9, 2.5 / 4}), 2);
    EXPECT_EQ(tv::mattecut::point_choice(d.img, {0.5 / 9, 2.5 / 4}), 1);  // on object 1

    // Equally near: the first in row-major order wins (the upper one; on one row, the left one).
    const Drawn upper = draw({
        "..2..",  //
        ".....",  //
        "..1..",  //
    });
    EXPECT_EQ(tv::mattecut::point_choice(upper.img, {2.5 / 5, 1.5 / 3}), 2);
    const Drawn left = draw({"2...1"});
    EXPECT_EQ(tv::mattecut::point_choice(left.img, {2.5 / 5, 0.5}), 2);

    EXPECT_EQ(tv::mattecut::point_choice(draw({"...", "..."}).img, {0.5, 0.5}), std::nullopt);
}

TEST(PointChoice, OutsideTheImageLooksUpTheEdgeButMeasuresFromThePoint) {
    // x 1.5 on a 10-wide image: column 15. Its clamped look-up cell (row 0, column 9) is
    // background. Object 1 at (0, 5) lies 10 columns away, object 2 at (4, 9) sqrt(52) away;
    // measured from the clamped column 9 the two would tie and object 1 would win.
    const Drawn d = draw({
        ".....1....",  //
        "..........",  //
        "..........",  //
        "..........",  //
        ".........2",  //
    });
    EXPECT_EQ(tv::mattecut::point_choice(d.img, {1.5, 0.1}), 2);
    // When the clamped cell holds a label, that label is the answer.
    const Drawn edge = draw({
        ".........3",  //
        "....1.....",  //
    });
    EXPECT_EQ(tv::mattecut::point_choice(edge.img, {1.5, 0.2}), 3);
}

TEST(PointChoice, FarAndTruncatedCoordinatesStayDefined) {
    const Drawn d = draw(TWO, 3);
    // Huge centres are clamped before the integer maths; the squared distances then come close to
    // 2^62 (UBSan flags any overflow). From far right the right-hand object is nearer; from far up
    // and right the top row wins: object 1's (0, 1) beats object 2's (8, 9).
    EXPECT_EQ(tv::mattecut::point_choice(d.img, {1e300, 0.5}), 2);
    EXPECT_EQ(tv::mattecut::point_choice(d.img, {-1e300, 0.5}), 1);
    EXPECT_EQ(tv::mattecut::point_choice(d.img, {1e18, -1e18}), 1);

    // x -0.1 on a 3-wide image is column -0.3, truncated toward zero to 0: objects 1 and 2 are
    // then both 2 pixels away and the first in row-major order (1) wins; flooring to column -1
    // would make object 2 the nearer one.
    const Drawn corner = draw({
        "..1",  //
        "...",  //
        "2..",  //
    });
    EXPECT_EQ(tv::mattecut::point_choice(corner.img, {-0.1, 0.1}), 1);
}

TEST(BoxVote, TheLabelCoveringMostOfTheBox) {
    // A 50 x 10 box: object 1 fills 30 columns (300 pixels), object 2 the other 20 (200 pixels).
    std::vector<std::string> rows(10, std::string(30, '1') + std::string(20, '2'));
    const Drawn d = draw(rows);
    EXPECT_EQ(tv::mattecut::box_vote(d.img, {0.5, 0.5}, 1.0, 1.0), 1);
    // Ties go to the smaller label.
    const Drawn tie = draw({"2211", "2211"});
    EXPECT_EQ(tv::mattecut::box_vote(tie.img, {0.5, 0.5}, 1.0, 1.0), 1);
}

TEST(BoxVote, EdgesAndOutsideTheImage) {
    const Drawn d = draw(TWO);
    // Only background under the box, and a box wholly below the image (y 1.2): nothing.
    EXPECT_EQ(tv::mattecut::box_vote(d.img, {0.5, 0.5}, 0.2, 0.2), std::nullopt);
    EXPECT_EQ(tv::mattecut::box_vote(d.img, {0.5, 1.3}, 1.0, 0.2), std::nullopt);
    // A box thinner than a pixel still covers the row and column at its truncated start edge.
    EXPECT_EQ(tv::mattecut::box_vote(d.img, {0.91, 0.91}, 0.001, 0.001), 2);
    // Just left of the image, within one pixel: -0.9 and -0.1 both truncate to column 0.
    EXPECT_EQ(tv::mattecut::box_vote(d.img, {-0.05, 0.05}, 0.08, 0.08), 1);
    // Huge or infinite sizes cover the whole image without overflowing.
    EXPECT_EQ(tv::mattecut::box_vote(d.img, {0.9, 0.9}, 1e300, 1e300), 1);
    EXPECT_EQ(tv::mattecut::box_vote(d.img, {0.5, 0.5}, std::numeric_limits<double>::infinity(), 1),
              1);
}

TEST(Pick, ChoosesTheSubjectLabels) {
    const Drawn two = draw(TWO);
    const Drawn one = draw({"......", "......", "....33"});
    const Labels all12 = {1, 2};
    struct Case {
        const char* what;
        const LabelImage* img;
        Labels all;
        tv::Select select;
        tv::Opts opts;
        double time;
        Labels want;
    };
    const Case cases[] = {
        {"subject: everything, whatever the point",
         &two.img,
         all12,
         sel("subject", 0.05, 0.05),
         {},
         0,
         {1, 2}},
        {"subject ignores the track",
         &two.img,
         all12,
         sel("subject", std::nullopt, std::nullopt),
         track({{0, 0.95, 0.95}}),
         0,
         {1, 2}},
        {"one object wherever the point lies", &one.img, {3}, sel("point", 0.0, 0.0), {}, 0, {3}},
        {"no object: the empty set", &one.img, {}, sel("point", 0.0, 0.0), {}, 0, {}},
        {"point on object 2", &two.img, all12, sel("point", 0.95, 0.95), {}, 0, {2}},
        // As a box (0.5, 0.5, 1, 1) would cover both objects equally and give 1; as a point it is
        // (1.0, 1.0), whose clamped look-up cell holds object 2.
        {"kind is case-sensitive: \"Box\" is a point",
         &two.img,
         all12,
         sel("Box", 0.5, 0.5, 1.0, 1.0),
         {},
         0,
         {2}},
        {"no centre: everything", &two.img, all12, sel("point", std::nullopt, 0.5), {}, 0, {1, 2}},
        {"box over object 1", &two.img, all12, sel("box", 0.0, 0.0, 0.3, 0.3), {}, 0, {1}},
        {"box over background: everything",
         &two.img,
         all12,
         sel("box", 0.4, 0.4, 0.2, 0.2),
         {},
         0,
         {1, 2}},
        {"box below the picture: everything",
         &two.img,
         all12,
         sel("box", 0.0, 1.2, 1.0, 0.2),
         {},
         0,
         {1, 2}},
        // Without w, a box is a point at (x, y + h/2): (0.9, 0.0 + 0.9) is object 2's corner.
        {"box without w: point at (x, y + h/2)",
         &two.img,
         all12,
         sel("box", 0.9, 0.0, std::nullopt, 1.8),
         {},
         0,
         {2}},
        {"box without w or h: point at (x, y)", &two.img, all12, sel("box", 0.9, 0.05), {}, 0, {1}},
        {"track moves the box; w and h still size it",
         &two.img,
         all12,
         sel("box", 0.0, 0.0, 0.3, 0.3),
         track({{0, 0.1, 0.1}, {1, 0.9, 0.9}}),
         0.8,
         {2}},
        {"track without x and y in the select",
         &two.img,
         all12,
         sel("point", std::nullopt, std::nullopt),
         track({{5, 0.05, 0.05}}),
         0,
         {1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tv::mattecut::pick(*c.img, c.all, c.select, c.opts, c.time), c.want) << c.what;
    }
}

}  // namespace

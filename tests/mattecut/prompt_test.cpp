// The colour cut of a prompt's crop on hand-made pictures and saliency maps: what ISNet misses is
// found inside a box or around a point, ISNet's other objects stay apart, and posts stay out.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "prompt.h"

namespace {

using tv::mattecut::Instances;
using tv::mattecut::Labels;

constexpr int W = 240, H = 180;  // the picture the cut runs on
constexpr int MAP = 4;           // the saliency map is 4 times larger, as ISNet's is

// A leafy object (an ellipse of mottled greens) and a post of the same greens, 2 pixels wide, on
// a mottled grey-blue ground; a grey block at the right edge.
struct Scene {
    cv::Mat bgr;
    cv::Mat object;  // 255 on the object, at the map's size
    cv::Rect block;  // in the picture's pixels
};
Scene scene() {
    Scene s;
    cv::RNG rng(11);
    s.bgr.create(H, W, CV_8UC3);
    rng.fill(s.bgr, cv::RNG::UNIFORM, cv::Scalar(100, 95, 90), cv::Scalar(140, 125, 115));
    cv::Mat greens(H, W, CV_8UC3);
    rng.fill(greens, cv::RNG::UNIFORM, cv::Scalar(30, 140, 40), cv::Scalar(70, 210, 90));
    cv::Mat object(H, W, CV_8U, cv::Scalar(0));
    cv::ellipse(object, {90, 95}, {50, 40}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    cv::Mat post(H, W, CV_8U, cv::Scalar(0));
    post(cv::Rect(170, 20, 2, 150)).setTo(255);
    greens.copyTo(s.bgr, object | post);
    s.block = {215, 40, 25, 100};
    s.bgr(s.block).setTo(cv::Scalar(200, 200, 200));
    cv::resize(object, s.object, {W * MAP, H * MAP}, 0, 0, cv::INTER_NEAREST);
    return s;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    return static_cast<double>(cv::countNonZero(a & b)) / std::max(1, cv::countNonZero(a | b));
}

// The label image's mask of one label, 255 inside.
cv::Mat label_mask(const Instances& inst, int label) {
    return inst.labels == label;
}

TEST(ColourCut, FindsWhatTheSaliencyMissesAndKeepsObjectsApart) {
    const Scene s = scene();
    const cv::Rect box(25, 40, 160, 120);  // the object and the post, not the block
    const cv::Point centre(90, 95);
    struct Case {
        const char* what;
        bool box;
        float on_object;  // ISNet's saliency on the object
        bool block_sure;  // ISNet is sure of the block
    } const cases[] = {
        {"box, nothing salient", true, 0.0f, false},
        {"box, the block salient", true, 0.0f, true},
        {"point, the object faintly salient", false, 0.05f, true},
    };
    for (const Case& c : cases) {
        cv::Mat saliency(H * MAP, W * MAP, CV_32F, cv::Scalar(0));
        saliency.setTo(c.on_object, s.object);
        if (c.block_sure) {
            saliency(cv::Rect(s.block.tl() * MAP, s.block.size() * MAP)).setTo(1.0f);
        }
        const Instances isnet = tv::mattecut::split_instances(saliency);
        const tv::mattecut::Point at{static_cast<double>(centre.x) / W,
                                     static_cast<double>(centre.y) / H};
        const cv::Rect prompt = c.box ? box : cv::Rect(0, 0, W, H);
        const Instances inst = tv::mattecut::with_colour_cut(isnet, s.bgr, {prompt, at, c.box});
        // The object is one instance, the post none, and the block (when ISNet saw it) its own.
        ASSERT_EQ(inst.all.size(), c.block_sure ? 2u : 1u) << c.what;
        const int object = inst.labels.at<std::int32_t>(centre * MAP);
        ASSERT_NE(object, 0) << c.what;
        EXPECT_GT(iou(label_mask(inst, object), s.object), 0.9) << c.what;
        EXPECT_EQ(cv::countNonZero(inst.labels(cv::Rect(170 * MAP, 20 * MAP, 2 * MAP, 150 * MAP))),
                  0)
            << c.what;
        if (c.block_sure) {
            const int block = inst.labels.at<std::int32_t>((s.block.tl() + cv::Point(5, 5)) * MAP);
            EXPECT_NE(block, 0) << c.what;
            EXPECT_NE(block, object) << c.what;
        }
        // The rules of pick then choose the object.
        tv::Select select;
        select.kind = c.box ? "box" : "point";
        select.w = static_cast<double>(box.width) / W;
        select.h = static_cast<double>(box.height) / H;
        const tv::mattecut::Point box_centre{(box.x + box.width / 2.0) / W,
                                             (box.y + box.height / 2.0) / H};
        EXPECT_EQ(tv::mattecut::pick_at(tv::mattecut::label_image(inst), inst.all, select,
                                        c.box ? box_centre : at),
                  Labels{object})
            << c.what;
    }
}

TEST(ColourCut, TooLittleOnEitherSideLeavesTheSaliencyAsItIs) {
    const Scene s = scene();
    cv::Mat saliency(H * MAP, W * MAP, CV_32F, cv::Scalar(0));
    saliency.setTo(0.95f, s.object);
    const Instances isnet = tv::mattecut::split_instances(saliency);
    // A box over the whole picture leaves nothing to learn the background from.
    const Instances inst =
        tv::mattecut::with_colour_cut(isnet, s.bgr, {{0, 0, W, H}, {0.5, 0.5}, true});
    EXPECT_EQ(inst.all, isnet.all);
    EXPECT_EQ(cv::norm(inst.saliency, isnet.saliency, cv::NORM_INF), 0);
}

// A leafy object over a lawn, near the picture's right and bottom edges, a strip of road along the
// right edge, and a terracotta pot below the leaves; the same terracotta on a person ISNet is sure
// of, at the left. ISNet sees the leaves and the pot faintly, and its faint halo runs from the
// object to the edges, as on a crop the frame's edge has cut.
struct EdgeScene {
    cv::Mat bgr;
    cv::Mat object;  // 255 on the object (leaves and pot), at the picture's size
    cv::Mat pot;
    cv::Mat saliency;
};
constexpr int ROAD = 14;
EdgeScene edge_scene(cv::Point centre) {
    EdgeScene s;
    cv::RNG rng(5);
    s.bgr.create(H, W, CV_8UC3);
    rng.fill(s.bgr, cv::RNG::UNIFORM, cv::Scalar(40, 110, 50), cv::Scalar(80, 150, 90));
    rng.fill(s.bgr.colRange(W - ROAD, W), cv::RNG::UNIFORM, cv::Scalar(100, 100, 100),
             cv::Scalar(130, 130, 130));
    cv::Mat greens(H, W, CV_8UC3), terracotta(H, W, CV_8UC3);
    rng.fill(greens, cv::RNG::UNIFORM, cv::Scalar(30, 140, 60), cv::Scalar(70, 200, 110));
    rng.fill(terracotta, cv::RNG::UNIFORM, cv::Scalar(50, 80, 150), cv::Scalar(70, 100, 180));
    cv::Mat leaves(H, W, CV_8U, cv::Scalar(0));
    cv::ellipse(leaves, centre, {40, 28}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    s.pot = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    s.pot(cv::Rect(centre.x - 15, centre.y + 20, 30, 25) & cv::Rect(0, 0, W, H)).setTo(255);
    leaves &= ~s.pot;
    s.object = leaves | s.pot;
    greens.copyTo(s.bgr, leaves);
    terracotta.copyTo(s.bgr, s.pot);
    const cv::Rect person(10, 60, 50, 120);
    terracotta(person).copyTo(s.bgr(person));
    s.saliency = cv::Mat(H * MAP, W * MAP, CV_32F, cv::Scalar(0));
    const cv::Rect box = cv::boundingRect(s.object);
    const cv::Point from = box.tl() - cv::Point(10, 10);
    s.saliency(cv::Rect(from * MAP, cv::Point(W, H) * MAP)).setTo(0.01f);
    cv::Mat faint;
    cv::resize(s.object, faint, s.saliency.size(), 0, 0, cv::INTER_NEAREST);
    s.saliency.setTo(0.05f, faint);
    s.saliency(cv::Rect(person.tl() * MAP, person.size() * MAP)).setTo(0.97f);
    return s;
}

// A point on an object near the frame's edge: its square runs to the crop's edges, which are the
// frame's, and the cut must still find lawn there, not run along the edges. A point on the pot
// keeps the pot, though a person elsewhere has its colour; a point on the leaves may lose it.
TEST(ColourCut, PointNearTheFramesEdgeKeepsToTheObject) {
    struct Case {
        const char* what;
        cv::Point centre;  // of the leaves
        cv::Point at;      // the point
        bool on_pot;
    } const cases[] = {
        {"a few pixels from the right edge, on the leaves", {180, 110}, {180, 105}, false},
        {"a few pixels from the right edge, on the pot", {180, 110}, {180, 142}, true},
        {"cut by the right edge, on the pot", {215, 110}, {215, 142}, true},
    };
    for (const Case& c : cases) {
        const EdgeScene s = edge_scene(c.centre);
        const Instances isnet = tv::mattecut::split_instances(s.saliency);
        const tv::mattecut::Point at{(c.at.x + 0.5) / W, (c.at.y + 0.5) / H};
        // The point's square, the frame's shorter side, clipped by the frame.
        const cv::Rect prompt =
            cv::Rect(c.at.x - H / 2, c.at.y - H / 2, H, H) & cv::Rect(0, 0, W, H);
        ASSERT_EQ(prompt.br(), cv::Point(W, H)) << c.what;
        const Instances inst = tv::mattecut::with_colour_cut(isnet, s.bgr, {prompt, at, false});
        tv::Select select;
        select.kind = "point";
        const Labels chosen =
            tv::mattecut::pick_at(tv::mattecut::label_image(inst), inst.all, select, at);
        ASSERT_EQ(chosen.size(), 1u) << c.what;
        cv::Mat matte;
        cv::resize(label_mask(inst, chosen.front()), matte, {W, H}, 0, 0, cv::INTER_NEAREST);
        const cv::Mat leaves = s.object & ~s.pot;
        EXPECT_GT(iou(matte, c.on_pot ? s.object : leaves), 0.85) << c.what;
        if (c.on_pot) {
            EXPECT_GT(cv::countNonZero(matte & s.pot), cv::countNonZero(s.pot) * 9 / 10) << c.what;
        }
        // Of the lawn and road in the square, between the object and the edges, next to nothing.
        EXPECT_LT(cv::countNonZero(matte(prompt) & ~s.object(prompt)),
                  cv::countNonZero(s.object(prompt)) / 20)
            << c.what;
    }
}

// A gap that a small closing bridges is filled when it shows something unlike the background
// around the object (a white label open at the foot of a pot), and left open when it shows that
// background (the ground between a person's arm and body).
TEST(ColourCut, NearlyEnclosedGapsAreFilledUnlessTheyShowTheBackground) {
    cv::RNG rng(3);
    cv::Mat ground(H, W, CV_8UC3);
    rng.fill(ground, cv::RNG::UNIFORM, cv::Scalar(40, 110, 50), cv::Scalar(80, 150, 90));
    struct Case {
        const char* what;
        std::vector<cv::Rect> parts;  // the object
        cv::Scalar colour;            // the object's
        cv::Rect gap;                 // open at its foot
        cv::Scalar gap_colour;        // or the ground's when negative
        bool filled;
    } const cases[] = {
        {"a label at the foot of a pot",
         {{60, 60, 80, 90}},
         {40, 80, 160},
         {95, 110, 10, 40},
         {235, 235, 235},
         true},
        {"the ground between arm and body",
         {{60, 40, 60, 130}, {120, 40, 20, 20}, {128, 60, 12, 90}},
         {40, 35, 30},
         {120, 60, 8, 90},
         {-1, -1, -1},
         false},
    };
    for (const Case& c : cases) {
        cv::Mat bgr = ground.clone(), fg(H, W, CV_8U, cv::Scalar(0));
        for (const cv::Rect& r : c.parts) {
            bgr(r).setTo(c.colour);
            fg(r).setTo(255);
        }
        if (c.gap_colour[0] >= 0) bgr(c.gap).setTo(c.gap_colour);
        fg(c.gap).setTo(0);
        const cv::Mat out = tv::mattecut::close_gaps(fg, bgr);
        const int in_gap = cv::countNonZero(out(c.gap));
        if (c.filled) {
            EXPECT_GE(in_gap, c.gap.area() * 9 / 10) << c.what;
        } else {
            EXPECT_EQ(in_gap, 0) << c.what;
        }
        cv::Mat gap_mask(H, W, CV_8U, cv::Scalar(0));
        gap_mask(c.gap).setTo(255);
        EXPECT_EQ(cv::countNonZero(out & ~(fg | gap_mask)), 0) << c.what << ": nothing else added";
    }
}

// A potted plant with a street sign beside it, far from a point on the pot: the sign stays out of
// the point's object. Faint: ISNet sees the sign's panel as faintly as the leaves, and the panel
// touches them (its teal would otherwise teach the cut's object model). Sure: ISNet is sure of the
// sign and its post, and the leaves pass in front of the post (the cut's leaves would otherwise
// join the sign to the plant).
TEST(ColourCut, ASignFarFromThePointStaysOutOfItsObject) {
    cv::RNG rng(5);
    cv::Mat ground(H, W, CV_8UC3), greens(H, W, CV_8UC3), browns(H, W, CV_8UC3);
    rng.fill(ground, cv::RNG::UNIFORM, cv::Scalar(100, 95, 90), cv::Scalar(140, 125, 115));
    rng.fill(greens, cv::RNG::UNIFORM, cv::Scalar(30, 140, 40), cv::Scalar(70, 210, 90));
    rng.fill(browns, cv::RNG::UNIFORM, cv::Scalar(40, 70, 140), cv::Scalar(70, 100, 180));
    const cv::Rect pot(70, 115, 60, 50);
    cv::Mat leaves(H, W, CV_8U, cv::Scalar(0));
    cv::ellipse(leaves, {100, 85}, {62, 38}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    leaves(pot).setTo(0);
    const cv::Point point(100, 140);
    // The point's square (160 a side, cut by the picture's foot), as in a crop around a point.
    const cv::Rect square = cv::Rect(point.x - 80, point.y - 80, 160, 160) & cv::Rect(0, 0, W, H);
    struct Case {
        const char* what;
        cv::Rect panel, post;
        float sign_saliency;
    } const cases[] = {
        {"faint, touching the leaves", {152, 62, 22, 26}, {161, 88, 4, 80}, 0.05f},
        {"sure, its post behind the leaves", {140, 10, 26, 30}, {151, 40, 4, 125}, 1.0f},
    };
    for (const Case& c : cases) {
        cv::Mat bgr = ground.clone();
        bgr(c.post).setTo(cv::Scalar(135, 125, 115));
        bgr(c.panel).setTo(cv::Scalar(150, 140, 30));
        greens.copyTo(bgr, leaves);
        browns(pot).copyTo(bgr(pot));
        // ISNet: the leaves faint, the pot fainter than sure, the sign as the case says.
        cv::Mat sal(H, W, CV_32F, cv::Scalar(0.001f));
        sal.setTo(0.03f, leaves);
        sal(pot).setTo(0.2f);
        sal(c.panel).setTo(c.sign_saliency);
        sal(c.post).setTo(c.sign_saliency);
        cv::Mat saliency;
        cv::resize(sal, saliency, {W * MAP, H * MAP}, 0, 0, cv::INTER_NEAREST);
        const Instances inst = tv::mattecut::with_colour_cut(
            tv::mattecut::split_instances(saliency), bgr,
            {square, {static_cast<double>(point.x) / W, static_cast<double>(point.y) / H}, false});
        const int object = inst.labels.at<std::int32_t>(point * MAP);
        ASSERT_NE(object, 0) << c.what;
        const cv::Mat mine = label_mask(inst, object);
        cv::Mat plant = leaves.clone();
        plant(pot).setTo(255);
        cv::Mat plant_map;
        cv::resize(plant, plant_map, {W * MAP, H * MAP}, 0, 0, cv::INTER_NEAREST);
        EXPECT_GT(iou(mine, plant_map), 0.8) << c.what;
        // At most a tenth of the panel and of the post, where no leaf hides them.
        for (const cv::Rect& part : {c.panel, c.post}) {
            cv::Mat seen(H * MAP, W * MAP, CV_8U, cv::Scalar(0));
            seen(cv::Rect(part.tl() * MAP, part.size() * MAP)).setTo(255);
            seen &= ~plant_map;
            EXPECT_LE(cv::countNonZero(mine & seen), cv::countNonZero(seen) / 10) << c.what;
        }
    }
}

}  // namespace

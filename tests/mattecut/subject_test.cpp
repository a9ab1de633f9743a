// Subject mode's completion of partly seen objects on a hand-made picture and saliency map: an
// object ISNet is sure of only in part is completed by colour, a neighbouring object stays apart
// and as large as it was, and objects seen whole, or whose faint halo is narrow (or not quite
// broad and sprawling) or holds another object, are left as they are.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "subject.h"

namespace {

using tv::mattecut::Instances;

constexpr int W = 480, H = 270;  // the frame
constexpr int MAP = 256;         // the saliency map, square like ISNet's

struct Scene {
    std::vector<std::uint8_t> bgra;
    cv::Mat object;  // 255 on the leafy object, at the map's size
    cv::Mat block;   // 255 on the grey block, at the map's size
    tv::FrameView view() const { return {bgra.data(), W, H, 4 * W, 0.0}; }
};

// A leafy object (an ellipse of mottled greens) with a brown pot at its foot, on a mottled
// grey-blue ground; a grey block beside it.
Scene scene() {
    Scene s;
    cv::RNG rng(5);
    cv::Mat bgr(H, W, CV_8UC3);
    rng.fill(bgr, cv::RNG::UNIFORM, cv::Scalar(100, 95, 90), cv::Scalar(140, 125, 115));
    cv::Mat greens(H, W, CV_8UC3);
    rng.fill(greens, cv::RNG::UNIFORM, cv::Scalar(30, 140, 40), cv::Scalar(70, 210, 90));
    cv::Mat object(H, W, CV_8U, cv::Scalar(0));
    cv::ellipse(object, {150, 120}, {80, 70}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    greens.copyTo(bgr, object);
    const cv::Rect pot(125, 170, 50, 45);
    bgr(pot).setTo(cv::Scalar(40, 80, 160));
    object(pot).setTo(255);
    const cv::Rect block(340, 50, 90, 160);
    bgr(block).setTo(cv::Scalar(200, 200, 200));
    cv::Mat block_mask(H, W, CV_8U, cv::Scalar(0));
    block_mask(block).setTo(255);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    s.bgra.assign(bgra.data, bgra.data + bgra.total() * 4);
    cv::resize(object, s.object, {MAP, MAP}, 0, 0, cv::INTER_NEAREST);
    cv::resize(block_mask, s.block, {MAP, MAP}, 0, 0, cv::INTER_NEAREST);
    return s;
}

// The map's pixels of a frame rectangle.
cv::Rect on_map(cv::Rect r) {
    return {r.x * MAP / W, r.y * MAP / H, r.width * MAP / W, r.height * MAP / H};
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    return static_cast<double>(cv::countNonZero(a & b)) / std::max(1, cv::countNonZero(a | b));
}

TEST(PartialObjects, CompletedByColourWithoutTheNeighbour) {
    const Scene s = scene();
    // ISNet: sure of the pot, faint on the lower half of the leaves, sure of the whole block.
    cv::Mat saliency(MAP, MAP, CV_32F, cv::Scalar(0));
    cv::Mat lower = s.object.clone();
    lower.rowRange(0, on_map({0, 120, 1, 1}).y).setTo(0);
    saliency.setTo(0.02f, lower);
    saliency(on_map({125, 170, 50, 45})).setTo(0.95f);
    saliency.setTo(0.95f, s.block);
    const Instances isnet = tv::mattecut::split_instances(saliency);
    ASSERT_EQ(isnet.all.size(), 2u);
    ASSERT_EQ(tv::mattecut::partial_objects(isnet).size(), 1u);  // the pot, not the block

    const Instances done = tv::mattecut::with_partial_cuts(isnet, s.view());
    ASSERT_EQ(done.all.size(), 2u);
    const cv::Point pot = on_map({150, 190, 1, 1}).tl();
    const cv::Point block = on_map({385, 130, 1, 1}).tl();
    const int object = done.labels.at<std::int32_t>(pot);
    const int other = done.labels.at<std::int32_t>(block);
    ASSERT_NE(object, 0);
    ASSERT_NE(other, 0);
    ASSERT_NE(object, other);
    EXPECT_GT(iou(done.labels == object, s.object), 0.85);  // the leaves above the halo too
    EXPECT_GT(iou(done.labels == other, s.block), 0.95);    // the block neither grown nor lost
}

// The faint halo around the pot (its clothes peg), in the map's pixels: the leaves, or, nearly as
// large as a tenth of the leaves' size, a compact patch around the pot or a sprawl of thin bars
// from it (a sign's post and what is seen faintly around it).
enum class Halo { leaves, compact, sprawl };
cv::Mat halo_mask(const Scene& s, Halo halo) {
    cv::Mat m(MAP, MAP, CV_8U, cv::Scalar(0));
    switch (halo) {
        case Halo::leaves:
            s.object.copyTo(m);
            break;
        case Halo::compact:
            cv::ellipse(m, {80, 182}, {30, 31}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
            break;
        case Halo::sprawl:
            m(cv::Rect(78, 20, 6, 145)).setTo(255);
            m(cv::Rect(10, 20, 160, 6)).setTo(255);
            break;
    }
    return m;
}

TEST(PartialObjects, OnlyPartsWithABroadOrCompactHaloOfTheirOwn) {
    const Scene s = scene();
    struct Case {
        const char* what;
        float leaves;     // ISNet's saliency on the halo
        Halo halo;        // where it is
        bool halo_block;  // the faint halo reaches the block
        std::size_t partial;
    } const cases[] = {
        {"sure part, broad faint halo", 0.02f, Halo::leaves, false, 1},
        {"seen whole", 0.95f, Halo::leaves, false, 0},
        {"no halo", 0.0f, Halo::leaves, false, 0},
        {"the halo holds another object", 0.02f, Halo::leaves, true, 0},
        {"a narrower compact halo", 0.02f, Halo::compact, false, 1},
        {"a narrower sprawling halo", 0.02f, Halo::sprawl, false, 0},
    };
    for (const Case& c : cases) {
        cv::Mat saliency(MAP, MAP, CV_32F, cv::Scalar(0));
        const cv::Mat halo = halo_mask(s, c.halo);
        saliency.setTo(c.leaves, halo);
        if (c.halo_block) {  // a faint bridge from the leaves to the block
            saliency(on_map({200, 110, 150, 20})).setTo(0.02f);
        }
        saliency(on_map({125, 170, 50, 45})).setTo(0.95f);
        saliency.setTo(0.95f, s.block);
        if (c.halo != Halo::leaves) {  // between COMPACT_HALO and PARTIAL_HALO of the map
            const double share =
                cv::countNonZero((saliency > 0) & ~s.block) / static_cast<double>(MAP * MAP);
            ASSERT_GT(share, tv::mattecut::COMPACT_HALO) << c.what;
            ASSERT_LT(share, tv::mattecut::PARTIAL_HALO) << c.what;
        }
        const Instances isnet = tv::mattecut::split_instances(saliency);
        ASSERT_EQ(isnet.all.size(), 2u) << c.what;
        EXPECT_EQ(tv::mattecut::partial_objects(isnet).size(), c.partial) << c.what;
        if (c.partial == 0) {
            const Instances same = tv::mattecut::with_partial_cuts(isnet, s.view());
            EXPECT_EQ(cv::norm(same.saliency, isnet.saliency, cv::NORM_INF), 0) << c.what;
        }
    }
}

}  // namespace

// The instance layer on a hand-made saliency map: components as labels, masks for label sets.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "instances.h"

namespace {

TEST(Instances, ComponentsOfTheThresholdedSaliencyAreTheLabels) {
    // Two soft blocks with a faint halo; a diagonal touch joins pixels (8-connectivity).
    cv::Mat s(20, 24, CV_32F, cv::Scalar::all(0));
    s(cv::Rect(2, 2, 4, 4)).setTo(0.9);
    s.at<float>(6, 6) = 0.6f;              // diagonal neighbour: same object
    s(cv::Rect(6, 2, 1, 4)).setTo(0.3);    // halo below the threshold
    s(cv::Rect(14, 10, 4, 5)).setTo(0.5);  // exactly at the threshold: inside
    s(cv::Rect(18, 10, 3, 5)).setTo(0.8);
    const tv::mattecut::Instances inst = tv::mattecut::split_instances(s);
    ASSERT_EQ(inst.all, (tv::mattecut::Labels{1, 2}));
    const tv::mattecut::LabelImage img = tv::mattecut::label_image(inst);
    EXPECT_EQ(img.mw, 24);
    EXPECT_EQ(img.mh, 20);
    EXPECT_EQ(img.at(2, 2), img.at(6, 6));
    EXPECT_NE(img.at(2, 2), img.at(10, 14));
    EXPECT_EQ(img.at(10, 14), img.at(12, 20));
    EXPECT_EQ(img.at(3, 6), 0);

    const int right = img.at(12, 20);
    const cv::Mat one = tv::mattecut::instances_mask(inst, {right});
    EXPECT_FLOAT_EQ(one.at<float>(12, 20), 0.8f);  // soft values kept inside the chosen component
    EXPECT_FLOAT_EQ(one.at<float>(10, 14), 0.5f);
    EXPECT_EQ(one.at<float>(2, 2), 0.0f);  // the other component is left out
    EXPECT_EQ(cv::countNonZero(one), 35);

    const cv::Mat both = tv::mattecut::instances_mask(inst, inst.all);
    EXPECT_EQ(cv::countNonZero(both), 16 + 1 + 35);  // the halo outside every component stays out
    EXPECT_EQ(both.at<float>(3, 6), 0.0f);

    EXPECT_EQ(cv::countNonZero(tv::mattecut::instances_mask(inst, {})), 0);
}

TEST(Instances, SpecksAndPostsAreBackground) {
    // 400 x 400: objects below 80 pixels (0.05 % of the map) and objects without a core 6 pixels
    // wide (1.5 % of the shorter side, rounded up to odd: 7) are dropped; the rest are numbered
    // 1, 2, ... in row-major order of first appearance, with any thin part attached to them.
    cv::Mat s(400, 400, CV_32F, cv::Scalar::all(0));
    s(cv::Rect(10, 10, 8, 8)).setTo(0.9);     // 64 pixels: a speck
    s(cv::Rect(100, 20, 4, 200)).setTo(0.9);  // 800 pixels but 4 wide: a post
    s(cv::Rect(200, 40, 10, 10)).setTo(0.9);  // 100 pixels with a core: an object
    s(cv::Rect(40, 300, 60, 50)).setTo(0.9);  // a block ...
    s(cv::Rect(100, 320, 80, 2)).setTo(0.9);  // ... holding out a thin arm
    const tv::mattecut::Instances inst = tv::mattecut::split_instances(s);
    ASSERT_EQ(inst.all, (tv::mattecut::Labels{1, 2}));
    const tv::mattecut::LabelImage img = tv::mattecut::label_image(inst);
    EXPECT_EQ(img.at(12, 12), 0);
    EXPECT_EQ(img.at(100, 101), 0);
    EXPECT_EQ(img.at(45, 205), 1);
    EXPECT_EQ(img.at(320, 50), 2);
    EXPECT_EQ(img.at(321, 170), 2);
    EXPECT_EQ(cv::countNonZero(tv::mattecut::instances_mask(inst, inst.all)), 100 + 3000 + 160);
}

TEST(Instances, NothingAboveTheThresholdIsNoInstance) {
    const cv::Mat faint(16, 16, CV_32F, cv::Scalar::all(0.49));
    EXPECT_TRUE(tv::mattecut::split_instances(faint).all.empty());
}

TEST(Instances, InputSizeSetting) {
    EXPECT_EQ(*tv::mattecut::isnet_size_setting(nullptr), tv::mattecut::DEFAULT_ISNET_SIZE);
    EXPECT_EQ(*tv::mattecut::isnet_size_setting(""), tv::mattecut::DEFAULT_ISNET_SIZE);
    EXPECT_EQ(*tv::mattecut::isnet_size_setting("320"), 320);
    EXPECT_EQ(*tv::mattecut::isnet_size_setting("768.0"), 768);
    EXPECT_EQ(*tv::mattecut::isnet_size_setting("2048"), 2048);
    for (const char* bad :
         {"0", "32", "352", "100", "320.5", "4096", "-320", "1e300", "abc", " 320", "nan"}) {
        const tv::Result<int> r = tv::mattecut::isnet_size_setting(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().stage, tv::Stage::setting) << bad;
        EXPECT_EQ(r.error().text, "TV_ISNET_SIZE must be a multiple of 64 from 64 to 2048") << bad;
    }
}

}  // namespace

// The instance layer on a hand-made saliency map: components as labels, masks for label sets.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "sources.h"

namespace {

TEST(Instances, ComponentsOfTheThresholdedSaliencyAreTheLabels) {
    // Two soft blobs with a faint halo; a diagonal touch joins pixels (8-connectivity).
    cv::Mat s(6, 8, CV_32F, cv::Scalar::all(0));
    s.at<float>(1, 1) = 0.9f;
    s.at<float>(2, 2) = 0.6f;  // diagonal neighbour: same object
    s.at<float>(1, 2) = 0.3f;  // halo below the threshold
    s.at<float>(4, 6) = 0.5f;  // exactly at the threshold: inside
    s.at<float>(4, 7) = 0.8f;
    const mattecut::Instances inst = mattecut::split_instances(s);
    ASSERT_EQ(inst.all, (mattecut::Labels{1, 2}));
    const mattecut::LabelImage img = mattecut::label_image(inst);
    EXPECT_EQ(img.mw, 8);
    EXPECT_EQ(img.mh, 6);
    EXPECT_EQ(img.at(1, 1), img.at(2, 2));
    EXPECT_NE(img.at(1, 1), img.at(4, 6));
    EXPECT_EQ(img.at(4, 6), img.at(4, 7));
    EXPECT_EQ(img.at(1, 2), 0);

    const int right = img.at(4, 7);
    const cv::Mat one = mattecut::instances_mask(inst, {right});
    EXPECT_FLOAT_EQ(one.at<float>(4, 7), 0.8f);  // soft values kept inside the chosen component
    EXPECT_FLOAT_EQ(one.at<float>(4, 6), 0.5f);
    EXPECT_EQ(one.at<float>(1, 1), 0.0f);  // the other component is left out
    EXPECT_EQ(cv::countNonZero(one), 2);

    const cv::Mat both = mattecut::instances_mask(inst, inst.all);
    EXPECT_EQ(cv::countNonZero(both), 4);  // the halo outside every component stays out
    EXPECT_EQ(both.at<float>(1, 2), 0.0f);

    EXPECT_EQ(cv::countNonZero(mattecut::instances_mask(inst, {})), 0);
}

TEST(Instances, SpecksAreBackground) {
    // 100 x 100: objects below the 5-pixel minimum (0.05 % of the map) are dropped and the rest
    // numbered 1, 2, ... in row-major order of first appearance.
    cv::Mat s(100, 100, CV_32F, cv::Scalar::all(0));
    s(cv::Rect(2, 2, 2, 2)).setTo(0.9);    // 4 pixels: a speck
    s(cv::Rect(50, 10, 5, 1)).setTo(0.9);  // 5 pixels: an object
    s(cv::Rect(10, 60, 6, 5)).setTo(0.9);  // 30 pixels
    const mattecut::Instances inst = mattecut::split_instances(s);
    ASSERT_EQ(inst.all, (mattecut::Labels{1, 2}));
    const mattecut::LabelImage img = mattecut::label_image(inst);
    EXPECT_EQ(img.at(2, 2), 0);
    EXPECT_EQ(img.at(10, 50), 1);
    EXPECT_EQ(img.at(60, 10), 2);
    EXPECT_EQ(cv::countNonZero(mattecut::instances_mask(inst, inst.all)), 35);
}

TEST(Instances, NothingAboveTheThresholdIsNoInstance) {
    const cv::Mat faint(16, 16, CV_32F, cv::Scalar::all(0.49));
    EXPECT_TRUE(mattecut::split_instances(faint).all.empty());
}

TEST(Instances, InputSizeSetting) {
    EXPECT_EQ(std::get<int>(mattecut::isnet_size_setting(nullptr)), mattecut::DEFAULT_ISNET_SIZE);
    EXPECT_EQ(std::get<int>(mattecut::isnet_size_setting("")), mattecut::DEFAULT_ISNET_SIZE);
    EXPECT_EQ(std::get<int>(mattecut::isnet_size_setting("320")), 320);
    EXPECT_EQ(std::get<int>(mattecut::isnet_size_setting("768.0")), 768);
    EXPECT_EQ(std::get<int>(mattecut::isnet_size_setting("2048")), 2048);
    for (const char* bad :
         {"0", "32", "352", "100", "320.5", "4096", "-320", "1e300", "abc", " 320", "nan"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(mattecut::isnet_size_setting(bad))) << bad;
    }
}

}  // namespace

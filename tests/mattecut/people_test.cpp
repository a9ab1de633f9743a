// Small people seen again on crops, with the real person model: a small person is confirmed and
// comes back from a crop of its own, a person-sized patch of plain ground does not, and a large
// person stays in the whole-frame map untouched.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "person.h"

namespace {

const char* const HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

TEST(SmallPeople, CropsConfirmThePersonNotTheGround) {
    const cv::Mat hopper = cv::imread(HOPPER, cv::IMREAD_COLOR);
    ASSERT_FALSE(hopper.empty()) << HOPPER;
    tv::Result<tv::mattecut::PersonSource> person = tv::mattecut::load_person();
    ASSERT_TRUE(person.ok()) << person.error().text;

    // A 960 x 540 frame of noisy grey ground; the portrait at 0.2 of its height, at the bottom.
    const int w = 960, h = 540;
    cv::Mat bgr(h, w, CV_8UC3, cv::Scalar(110, 120, 115));
    cv::Mat noise(h, w, CV_8UC3);
    cv::randu(noise, 0, 8);
    bgr += noise;
    const cv::Rect small(600, 432, 92, 108);
    cv::resize(hopper, bgr(small), small.size(), 0, 0, cv::INTER_AREA);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    const tv::FrameView frame{bgra.data, w, h, static_cast<int>(bgra.step), 0.0};

    // The whole-frame map (one cell per 3 pixels) as the model might give it: the small person, a
    // patch of ground the same size, and a large person-like column.
    cv::Mat map(180, 320, CV_32F, cv::Scalar::all(0));
    const auto cells = [](cv::Rect px) {
        return cv::Rect(px.x / 3, px.y / 3, px.width / 3, px.height / 3);
    };
    const cv::Rect ground(330, 200, 90, 105), large(60, 60, 120, 420);
    map(cells(small)).setTo(0.9);
    map(cells(ground)).setTo(0.9);
    map(cells(large)).setTo(0.9);
    const cv::Mat before = map.clone();

    const std::vector<tv::mattecut::PersonCrop> crops =
        tv::mattecut::refine_small_people(*person, frame, map);

    // Both small components left the whole-frame map; the large one is as it was.
    EXPECT_EQ(cv::countNonZero(map(cells(small)) > 0), 0);
    EXPECT_EQ(cv::countNonZero(map(cells(ground)) > 0), 0);
    EXPECT_EQ(cv::countNonZero(map(cells(large)) != before(cells(large))), 0);
    // One crop came back: around the person, marking her face and chest.
    ASSERT_EQ(crops.size(), 1u);
    const tv::mattecut::PersonCrop& c = crops[0];
    EXPECT_EQ((c.area & small), small);
    EXPECT_FALSE((c.area & ground).area() > 0);
    cv::Mat over_frame;
    cv::resize(c.map, over_frame, c.area.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Rect face(small.x + 35 - c.area.x, small.y + 20 - c.area.y, 22, 40);
    EXPECT_GT(cv::mean(over_frame(face))[0], 0.8);
}

}  // namespace

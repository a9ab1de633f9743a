// Model inputs made from pictures the plain way (resize, RGB, scale), shared by the model tests
// and the models benchmark.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tv::test {

// The picture resized to w x h with the given interpolation as a 1x3xHxW float blob, RGB, value =
// byte x scale + offset.
cv::Mat nchw(const cv::Mat& bgr, int w, int h, double scale, double offset,
             int interpolation = cv::INTER_LINEAR);

}  // namespace tv::test

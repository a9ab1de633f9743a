/*
 * Builds the shared 1x3xHxW float input blob from a BGR picture.
 */
#include "blob.h"

#include <vector>

namespace tv::test {

cv::Mat nchw(const cv::Mat& bgr, int w, int h, double scale, double offset, int interpolation) {
    cv::Mat rgb;
    cv::resize(bgr, rgb, {w, h}, 0, 0, interpolation);
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(rgb, CV_32FC3, scale, offset);
    const int dims[] = {1, 3, h, w};
    cv::Mat blob(4, dims, CV_32F);
    std::vector<cv::Mat> planes;
    // Each plane is a header over the blob's own memory, so cv::split writes the R, G and B
    // channels straight into it.
    for (int c = 0; c < 3; ++c) planes.emplace_back(h, w, CV_32F, blob.ptr<float>(0, c));
    cv::split(rgb, planes);
    return blob;
}

}  // namespace tv::test

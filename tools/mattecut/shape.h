// Mask shaping: the raw mask stretched over the frame, its edge softened by a Gaussian whose
// width follows the feather and the frame size, rendered as one byte per pixel into buf, and
// optionally inverted.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "common/records.h"

namespace tv::mattecut {

// A raw mask: one channel (8-bit, 0..255, or 32-bit float, 0..1) of any size, covering the whole
// frame once stretched to it. Float values outside 0..1 are clamped.
using RawMask = std::optional<cv::Mat>;

// The blur's standard deviation in frame pixels: feather x min(w, h) / 1080.
double feather_sigma(double feather, int w, int h);

// Fills buf (w x h bytes, row-major, no padding; sized by the caller) from raw: stretched to the
// frame with linear interpolation, blurred with edge extension when sigma > 0.05, clamped to
// 0..255; all 0 without a raw mask; then inverted when opts.invert.
void shape(const RawMask& raw, int w, int h, const tv::Opts& opts, std::vector<std::uint8_t>& buf);

}  // namespace tv::mattecut

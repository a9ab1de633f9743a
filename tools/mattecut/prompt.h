// Point, box and track selection refined on a crop around the prompt.
//
// On the whole frame ISNet marks what is salient in the whole picture: an ordinary object beside a
// person, or a small one, may be missing from its map, and a point on it then picks another
// object. Run on a crop around the prompt, the object there fills the crop and becomes salient.
// The crop is the box (widened), or around a point a square window; when the chosen object runs
// into the crop's edge inside the frame, the crop grows around the prompt and the model runs
// again, up to the whole frame. The choice among the objects in the crop follows pick's rules.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "common/records.h"
#include "common/video.h"
#include "instances.h"
#include "pick.h"

namespace tv::mattecut {

// Around a point: a square window of this share of the frame's shorter side. A box: widened by
// this share of its size on each side. Each growth doubles the crop's sides.
inline constexpr double POINT_WINDOW = 1.0;
inline constexpr double BOX_MARGIN = 0.25;
inline constexpr int MAX_GROWTHS = 2;

// The first crop for a prompt at c (picture coordinates) on a w x h frame: the box of select's w
// and h (kind "box" with both) or the point window, scaled by `growth`, centred on c, moved
// inside the frame where it sticks out and clipped to it.
cv::Rect prompt_area(const tv::Select& select, Point c, int w, int h, double growth);

// The chosen object's soft saliency over `area`, at the model's resolution; the map is empty when
// the crop holds no object.
struct PromptMask {
    cv::Mat map;
    cv::Rect area;
};
std::optional<PromptMask> prompt_mask(const InstanceSource& src, const tv::FrameView& frame,
                                      const tv::Select& select, Point c);

}  // namespace tv::mattecut

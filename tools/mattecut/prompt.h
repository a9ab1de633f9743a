// Point, box and track selection refined on a crop around the prompt.
//
// On the whole frame ISNet marks what is salient in the whole picture: an ordinary object beside a
// person, or a small one, may be missing from its map, and a point on it then picks another
// object. Run on a crop around the prompt, the object there fills the crop and becomes salient.
// The crop is the box (widened), or around a point a square window; when the chosen object runs
// into the crop's edge inside the frame, the crop grows around the prompt and the model runs
// again, up to the whole frame. The choice among the objects in the crop follows pick's rules.
//
// Even on the crop ISNet misses objects that do not stand out from their surroundings: of a potted
// plant over grass it marks the pot and the clothes peg on it, not the leaves (IoU 0.25). So the
// crop is also cut by colour (GrabCut, colour models of object and background refined with a
// graph cut), and what that finds is added to ISNet's map before the map is split into objects.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "common/records.h"
#include "common/video.h"
#include "instances.h"
#include "pick.h"

namespace tv::mattecut {

// The prompt's rectangle: the box, or around a point a square of POINT_BOX x the frame's shorter
// side (a point says where the object is, not how large it is). The crop is that rectangle
// widened by BOX_MARGIN of its size on each side; each growth doubles the crop's sides.
// POINT_BOX was measured on the quality benchmark's plant-and-person clip (`--only window`: a
// point on the pot of a plant 0.55 of the frame high, 1.5 times as wide, and on the chest of a
// person 0.7 high; mean and lowest IoU over 12 frames of 1920 x 1080):
//   POINT_BOX      0.5    0.7    0.85   1.0    1.2
//   plant  mean    0.290  0.820  0.695  0.844  0.741
//          lowest  0.289  0.289  0.277  0.817  0.283
//   person mean    0.993  0.989  0.993  0.993  0.989
// The person is found whatever the size (ISNet sees all of her); the plant needs a square that
// reaches its top from the pot, and only at 1.0 did every frame find it; larger squares take in
// more lawn and a street sign.
// Starting from the ISNet-and-colour object's own box (its box widened by 0.15, cut like a box)
// gave the plant 0.80 but the person 0.52 (the box takes the lawn beside her): not used.
inline constexpr double POINT_BOX = 1.0;
inline constexpr double BOX_MARGIN = 0.25;
inline constexpr int MAX_GROWTHS = 2;

// The colour cut runs on the crop at CUT_SIZE pixels on its longer side, for CUT_ITERATIONS
// rounds (0.8 to 1 s at 384 x 256 on one core of a loaded machine). Point IoU on the plant
// (quality bench, 12 frames): 384 and 4 rounds 0.83; 256 lost the leaves' detail, 0.66; 2 rounds
// stopped short, 0.76; 512 varied more from frame to frame (0.65 to 0.88 against 0.83 to 0.87)
// and was 0.3 s slower. Boxes gave 0.88 to 0.90 with each. ISNet is sure of a pixel at SURE; what
// it sees at least FAINT is where a point's object may lie (green leaves over grass reach 0.003
// to 0.2, the grass itself stays below).
inline constexpr int CUT_SIZE = 384;
inline constexpr int CUT_ITERATIONS = 4;
inline constexpr float SURE = 0.9f;
inline constexpr float FAINT = 0.003f;

// The prompt's rectangle in frame pixels (see POINT_BOX), not clipped to the frame.
cv::Rect2d prompt_rect(const tv::Select& select, Point c, int w, int h,
                       double point_box = POINT_BOX);

// The crop for a prompt at c (picture coordinates) on a w x h frame: the prompt's rectangle
// widened by BOX_MARGIN (at least a tenth of the shorter side), scaled by `growth`, centred on c,
// moved inside the frame where it sticks out and clipped to it.
cv::Rect prompt_area(const tv::Select& select, Point c, int w, int h, double growth,
                     double point_box = POINT_BOX);

// What the colour cut is told of the prompt, in the pixels of the picture it cuts (the crop):
// the prompt's rectangle, its centre (in the picture's fractions), and whether it is a box (else a
// point).
struct CutPrompt {
    cv::Rect rect;
    Point at;
    bool box = false;
};

// The crop's instances with what the colour cut finds in the prompt added to ISNet's saliency
// (inst, at any size covering the crop) and split again, so the rules of pick apply to it like to
// any object. bgr: the crop, at the size the cut runs at. Inside a box anything may be the object
// and outside it is background. A point says only where the object is, not how large it is:
// inside its square what ISNet sees at least faintly (FAINT) and the point's own neighbourhood may
// be the object, anything else is probably background, and only a band along the crop's edges
// (EDGE_BAND of the crop's shorter side) is surely background. (With sure background all around
// the square, the plant's leaves above it were lost: IoU 0.63 and 0.69 for squares of 0.7 and
// 0.85, against 0.82 and 0.70 with the band; the same at 1.0.) The band holds inside the square
// too, where the frame's edge cut the square: ISNet's faint halo reaches the frame's edge, and
// with nothing surely background there the cut of a plant a few pixels from the frame's right
// edge ran over the road and lawn to the frame's right and bottom edges (point IoU 0.570). An
// object cut by the frame's edge loses the band where ISNet is not sure of it. Within POINT_SURE
// of the crop's shorter side around the point, what ISNet sees at least faintly is surely the
// object: with the band alone the cut dropped a terracotta pot under the point, the person's skin
// being background of its colour (point IoU on that scene 0.834, lowest 0.724; following the pot,
// one frame kept only a sliver of it, 0.005); with the disc 0.898 and 0.906. ISNet's objects count
// where it is sure (SURE): the one under the point, or those lying mostly inside the box, as the
// object; the others as background. inst unchanged when either side has too few pixels to learn
// colours from.
inline constexpr double EDGE_BAND = 0.02;
inline constexpr double POINT_SURE = 0.03;
// Around a point, another object far from it (outside the half of its square centred on the point)
// stays out. ISNet's parts at FAR_SALIENCY or more on the crop that do not hold the point and lie
// mostly far are surely background, and the cut's object is kept FAR_GAP pixels off them; solid
// patches (what an opening with a disc of RARE_PATCH pixels keeps) of what may be the object far
// from the point, in a colour that fewer than RARE_COLOUR of the object-possible pixels near it
// share (16 levels a channel, give or take one), are probably background. On the quality bench's
// plant beside a street sign (a teal panel on a grey post; 12 frames of each scene, point on the
// pot) ISNet saw the panel at 0.1 to 0.5 on some frames and at 0.02 to 0.09 on others, as faintly
// as the leaves (0.02 to 0.05). Point and track mattes took the sign on 10 frames of scene a and
// 4 of scene b, none with these (point IoU a 0.866 -> 0.879, b 0.851 -> 0.863; track 0.846 ->
// 0.881, 0.852 -> 0.867); with the plant at the frame's edge (scene c) point 0.898 -> 0.885 and
// track 0.906 -> 0.899, one frame 0.86 -> 0.68. Without the joint gap the leaves in front of the
// sign's post joined it to the plant (scene b). The faint objects alone kept 4 sign frames of a;
// the colours without the opening also put the leaves' sunlit tips far from the pot to the
// background and the cut then ran over the road (scene c 0.63); a 7 pixel disc let the panel's
// edges through (a 0.853, one frame 0.56); 8 levels of colour, or sure background for the rare
// colours, lost the leaves on some frames (0.25).
inline constexpr float FAR_SALIENCY = 0.1f;
inline constexpr int FAR_GAP = 2;
inline constexpr double RARE_COLOUR = 0.001;
inline constexpr int RARE_PATCH = 5;
Instances with_colour_cut(const Instances& inst, const cv::Mat& bgr, const CutPrompt& prompt);

// The colour cut's object (fg, 8-bit 0/255, the size of bgr) with its nearly enclosed gaps filled
// where they do not show the background. A gap is what a closing with a disc of GAP_SHARE x the
// square root of the object's area adds; it is filled when its mean colour lies at least
// GAP_CONTRAST (Euclidean, in 8-bit BGR) from the mean colour of the background just outside it
// (within the disc's width), and left open when it shows what lies around the object (the street
// between a person's arm and body) or when no background lies that near (a hole fully inside).
// Measured on the quality bench's plant (point mode, 12 frames): the white label on its pot, open
// at the pot's foot, is cut out by the colour cut as background (the street has its white); its
// gap is 14 of the cut's pixels wide, 0.115 of the object's size, and lies 66 to 68 from the lawn
// below the pot. Gaps of more than 150 pixels between leaves, showing lawn or road, lay 4 to 23
// from their surroundings; smaller slivers reach up to 150 and are filled, too small to matter.
// With 0.15 and 40 the label is kept on every frame where the cut keeps the pot's foot. Used for
// point prompts only: a box keeps the label without it. (OpenCV's Lab conversion is not used:
// under LeakSanitizer its tables, built once, showed as a 3.4 MB leak on some runs.)
inline constexpr double GAP_SHARE = 0.15;
inline constexpr double GAP_CONTRAST = 40.0;
cv::Mat close_gaps(const cv::Mat& fg, const cv::Mat& bgr);

// with_colour_cut on `area` of the frame: inst covers the area, p is the prompt's rectangle in
// frame pixels (see prompt_rect) and local the prompt's centre in the area's fractions.
Instances cut_crop(const Instances& inst, const tv::FrameView& frame, cv::Rect area, cv::Rect2d p,
                   Point local, bool box);

// The chosen object's soft saliency over `area`, at the model's resolution; the map is empty when
// the crop holds no object.
struct PromptMask {
    cv::Mat map;
    cv::Rect area;
};
std::optional<PromptMask> prompt_mask(const InstanceSource& src, const tv::FrameView& frame,
                                      const tv::Select& select, Point c,
                                      double point_box = POINT_BOX);

}  // namespace tv::mattecut

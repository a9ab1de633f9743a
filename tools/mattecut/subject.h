// Subject mode's completion of partly seen objects.
//
// On the whole frame ISNet is sure of objects that stand out; of an ordinary object that does not
// (a potted plant over grass) it is sure only of a part, the pot and the clothes peg on it, and
// sees the leaves faintly or not at all (subject IoU 0.53 on the quality bench's plant beside a
// person). Such an object is completed by the colour cut that point mode uses, as if the part
// ISNet is sure of had been pointed at; every other object stays as ISNet sees it.
//
// Which objects count as partly seen was measured on the quality bench (the plant's 12 frames, and
// a person alone at 0.9, 0.5, 0.3 and 0.18 of the frame's height over the same street, 16 frames
// each). The object's faint halo (the pixels connected to it where the saliency is at least FAINT)
// must be broad, at least PARTIAL_HALO of the map (the plant's: 5.3 to 10.6 %; a street sign on
// its post: 3.2 to 4.6 %; a kerb stone 0.4 %), the object itself at most PARTIAL_SURE of the map
// (the plant's sure part: 0.6 to 3.4 %; the person at half height 7 %), and the halo must hold no
// other object. With these the plant scene's subject IoU went from 0.53 to 0.86 (lowest frame
// 0.62) and the person alone kept every figure. Gated only by the halo being 1.8 times the object,
// the sign's post was cut too and took the building behind it: the person at 0.3 height fell from
// 0.77 to 0.48. A colour cut around every object took the sign, its post and parked cars, and
// dropped a person alone from 0.99 to 0.89.
#pragma once

#include <vector>

#include "common/video.h"
#include "instances.h"
#include "pick.h"

namespace tv::mattecut {

inline constexpr double PARTIAL_HALO = 0.05;
inline constexpr double PARTIAL_SURE = 0.04;

// A partly seen object: its label and the pixel of it nearest its centroid (picture coordinates),
// where the cut is centred.
struct PartialObject {
    int label = 0;
    Point at;
};
std::vector<PartialObject> partial_objects(const Instances& inst);

// inst (ISNet's instances of the whole frame) with each partly seen object completed by a colour
// cut of the frame around it, split again into instances; inst unchanged when there is none.
Instances with_partial_cuts(const Instances& inst, const tv::FrameView& frame);

}  // namespace tv::mattecut

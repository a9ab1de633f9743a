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

// A narrower halo counts too when it is compact: at least COMPACT_HALO of the map, and at least
// COMPACT_SOLIDITY of its convex hull. The plant right of the sign (the quality bench's scene c),
// ISNet faint on its upper leaves, had halos of 3.9 to 4.7 % on 7 of its 12 frames (solidity 0.49
// to 0.74) and lost all but its clothes peg (subject IoU 0.55); the smaller plant of scene b had
// 3.8 to 4.7 % (0.57 to 0.69). A sign's halo, its post and what ISNet sees faintly around it,
// sprawls: 3.1 to 4.5 % at solidity 0.29 to 0.38 beside a person alone at 0.3 and 0.18 of the
// height, 2.2 % at 0.37 to 0.39 in scene c. With this rule subject IoU went 0.674 -> 0.762 on
// scene c (on some frames the cut around the peg finds only the pot and the lower leaves) and
// 0.739 -> 0.834 on scene b; scene a and the person alone kept every figure.
inline constexpr double COMPACT_HALO = 0.035;
inline constexpr double COMPACT_SOLIDITY = 0.45;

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

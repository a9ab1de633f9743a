// The face and upper-body detectors of the face search. Each returns, for one picture, the boxes
// of everything it found, as fractions of the picture; no scores. A failed run of a network is a
// Stage::model Error naming the model, with the engine's own text.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "boxfollow/picture.h"
#include "boxfollow/seeds.h"
#include "models/models.h"

namespace tv::boxfollow {

// The face search's networks: BlazeFace ("back" model, 256 x 256) finds the faces, every face it
// finds on a tile is looked at again by MediaPipe's full-range face detector (192 x 192) on crops
// around it, and a borderline one by the face mesh's face flag. An empty network finds (or
// confirms) nothing.
struct Detector {
    Net find;
    Net confirm;
    Net presence;
};

// The three networks; a Stage::model Error says which file failed and why.
Result<Detector> load_face_detector();
// BlazeFace on the letterboxed picture: boxes of every face, anchors decoded, overlapping boxes
// merged.
Result<std::vector<Box>> detect_faces(Detector& d, const Picture& p);
// The face search on one frame: the whole analysed picture; only when that finds nobody, square
// tiles of FACE_TILES[0] of the shorter side; only when those find nobody either, tiles of
// FACE_TILES[1]. Neighbouring tiles overlap by FACE_TILE_OVERLAP, each tile is scaled to the
// network's input, and a level's detections (of a score that depends on the level) are kept only
// when the second network confirms them (confirm_face), overlapping ones merged. On the small
// tiles the best of the boxes that score a little too low are looked at again on tiles centred on
// them (see recentred_tiles). The tiles are cut from `detail` when it gives a picture (the same
// frame at a higher resolution, asked for only when the tiles run): the analysed picture is at
// most 960 a side, where a face 24 px tall in a 1080p frame is 12 px and out of reach. A level
// whose tiles would be smaller than FACE_TILE_LEAST pixels is left out: enlarging a picture adds no
// detail, only cost. Measured in bench/boxfollow (faces by size on 1080p frames). On a 1080p frame
// the small tiles are 194 px, so a 24 px face reaches the network at 32 px, where it scores well
// (on tiles of 216 px, at 28 px, one of ten faces fell below the tile score), and their overlap of
// 29 px keeps every face up to that size whole in some tile: 18 + 84 tiles, as many as tiles of 0.2
// overlapping by 0.25 were. A level's tiles (and the people's tiles below) run side by side, one
// per core.
inline constexpr std::array<double, 2> FACE_TILES = {0.4, 0.18};
inline constexpr double FACE_TILE_OVERLAP = 0.15;
inline constexpr double FACE_TILE_LARGEST = 0.5;  // of a tile's height
inline constexpr int FACE_TILE_LEAST = 192;
// The detail picture's longest side: a 1080p frame whole; a larger one is scaled to it, so a 4K
// frame costs the tiles no more than 1080p.
inline constexpr int FACE_DETAIL_SIDE = 1920;
using DetailPicture = std::function<const Picture*()>;
Result<std::vector<Box>> find_faces(Detector& d, const Picture& p,
                                    const DetailPicture& detail = {});
// The tiles' pixel rectangles of one level on a width x height picture: squares of share of the
// shorter side, neighbours overlapping by at least `overlap` of a tile (none when one tile covers
// the picture).
std::vector<cv::Rect> picture_tiles(int width, int height, double share, double overlap);
// The second look at a face found at `face` (pixels of bgr): the full-range network, on square
// crops of each of FACE_CONFIRM_CONTEXTS times the face's size around it (black beyond the
// picture's edges), must see a face there too, of about the same size, with a good mean score
// over the crops. Tiles see many small patches of texture, and the two networks, trained apart,
// rarely take the same one for a face: on the test pictures a motorcycle's headlight scored 0.74
// to 0.86 with BlazeFace on every tile size and at most 0.32 in the mean of this look. Several
// crop sizes, because one alone let a patch of texture through at one size or another; up to 5
// times the face, because after H.264 a 24 px face loses the detail the tight crops need (0.22 on
// 2.5 times the face) while the wide ones still see it (0.62 on 4 and 5 times). The mean counts
// only with a second cue: BlazeFace's own score (found_score) or the face mesh network's face
// flag, a third network trained apart from both (see CONFIRM_MEAN).
inline constexpr std::array<double, 4> FACE_CONFIRM_CONTEXTS = {2.5, 3, 4, 5};
Result<bool> confirm_face(Detector& d, const cv::Mat& bgr, const cv::Rect2d& face,
                          float found_score);

// Upper bodies: the people NanoDet finds (COCO's person class), each reduced to its upper body.
// On the whole picture NanoDet (416 px) finds people from about 0.12 of the analysed picture's
// height (65 px of 540, 28 px in its input) and few below (2 of 18 at 0.09); so when the whole
// picture shows nobody, it looks again on square tiles of BODY_TILE of the shorter side, each
// scaled to its input, which finds them down to 0.045 (18 of 18 people at 0.045 to 0.09, 6 of 18 at
// 0.03; no person on any picture without one; bench/boxfollow/detectors_bench.cpp, people by
// height). The tiles also look when everyone the whole picture shows is shorter than
// BODY_WHOLE_LEAST of its height: at 0.09 it found 2 of 18 people, and the tiles the other 16.
// Neighbouring tiles overlap by BODY_TILE_OVERLAP, more than such a person's height, so a box
// touching a tile's inner edge (a person cut by it) is left to the tile that sees them whole.
// A person filling most of the picture's height can score low on the whole picture: in the
// detectors bench's "sizes" picture a pedestrian enlarged to 0.67 of its height scored 0.16 (0.40
// alone on grey, where the tiles, too small to hold him, gave only cut boxes) and 0.88 at half
// that size. So the whole picture is also looked at at half its size in the network's input, and
// the people that run finds of at least BODY_LARGE of the picture's height are added: he is found,
// and nothing else changed (street video 29 -> 30 of 30 people with the sizes picture, people by
// height and the pictures without people as before). Without the height limit that run added 3
// false people on the street video's frames and 1 on a picture without people; 0.3 and 0.45 gave
// the same as 0.4.
inline constexpr double BODY_LARGE = 0.4;
inline constexpr double BODY_TILE = 0.6;
inline constexpr double BODY_TILE_OVERLAP = 0.25;
inline constexpr double BODY_WHOLE_LEAST = 0.12;
// Chosen by measurement over OpenCV's HOG people detector (2 to 4 of 8 to 13 pedestrians on
// opencv-doc's street video), the selfie segmentation model's person regions (which took a cat
// and a coffee cup for people) and the Haar upper-body cascade (few found, slow); see
// bench/boxfollow/detectors_bench.cpp.
struct BodyDetector {
    Net net;
};
// A Stage::model Error says which file failed and why.
Result<BodyDetector> load_body_detector();
// Uses p.bgr, or p.grey when the picture has no colour (NanoDet finds fewer people in grey: 14 of
// 18 at 0.12 of the picture's height against 18).
Result<std::vector<Box>> detect_bodies(BodyDetector& d, const Picture& p);
// People on the picture, whole, as NanoDet boxes them (before the upper-body cut); with the tiles
// when the whole picture shows nobody or only people shorter than BODY_WHOLE_LEAST.
Result<std::vector<Box>> detect_people(BodyDetector& d, const Picture& p);
// The upper body of a person's whole box: the full width and the top UPPER_PER_WIDTH times the
// width, or the whole box when that is shorter. A standing person's box (about 0.35 as wide as
// tall) gives head to waist, a person cut off at the chest keeps the whole box. In picture
// fractions, so the width is scaled by the picture's aspect.
inline constexpr double UPPER_PER_WIDTH = 1.3;
Box upper_body(const Box& person, double aspect);

}  // namespace tv::boxfollow

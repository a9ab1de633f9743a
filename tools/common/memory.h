// How much memory the tools give to pictures. A 250 KB file can hold 16000 x 16000 frames (1 GB
// each in BGRA): bounded by frame count alone, a few frames in flight took 14.5 GB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// Every picture buffer of a run at once: the decoder's frames, BGRA copies, masks, mattes, PNG
// files and the encoder's working memory (a codec's own reference pictures come on top).
inline constexpr std::size_t PICTURE_BUDGET = std::size_t{1} << 30;

// The video layer's part: the frames the decoder works on in parallel (its threads are cut down
// to fit) and the reader's BGRA picture. What is left is mattecut's, for its frames in flight.
inline constexpr std::size_t READER_BUDGET = PICTURE_BUDGET / 4;

// Frames over this many pixels are refused ("the frame size is too large"): one frame with all
// its copies (about 26 bytes a pixel from decoder to PNG) must fit the budget. 2^25 pixels hold
// 8192 x 4096 and 7680 x 4320.
inline constexpr std::int64_t MAX_FRAME_PIXELS = std::int64_t{1} << 25;

}  // namespace tv

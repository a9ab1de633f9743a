// Synthetic test clips, made at test time with the `ffmpeg` program and cached in the build tree.
//
// Every function returns the path of a file in media_dir(), making it on first use; later calls,
// in this or any other test process, reuse it (files appear by rename, so parallel tests are safe).
// A failure prints ffmpeg's message to standard error and returns an empty path (or a Clip with an
// empty path), so tests start with ASSERT_FALSE(path.empty()).
//
// Generic makers:
//   make_clip(name, args)              ffmpeg -nostdin -y -v error <args...> <media_dir>/<name'>
//   make_clip_from_frames(...)         frames drawn in C++ (packed RGB24), piped to ffmpeg
//   truncated_copy(src, name, frac)    the first frac of src's bytes
//   with_display_matrix(src, ...)      src re-muxed (no re-encode) with a display matrix
//   make_file(name, bytes)             any file (non-video input, zero-byte file)
// The cache key is the name plus everything that shapes the file (arguments, sizes, a tag), so a
// changed recipe makes a new file; the returned name carries a short hash of the key.
//
// The square scene (square_scene / square_at), used by most ready-made clips. For frame n of a
// clip of width W (a multiple of 320; s = W / 320) and height H:
//   - background: packed RGB (r, g, b) = (40 + 120 * x / W, 60 + 100 * y / H, 90), x, y in pixels;
//   - corner marks, 24s x 24s pixels each: top-left red (255, 0, 0), top-right green (0, 255, 0),
//     bottom-left blue (0, 0, 255), bottom-right white (255, 255, 255);
//   - the square: side 48s, a checkerboard of 8s-pixel cells, (240, 200, 40) where
//     (cx + cy) is even and (20, 30, 160) where odd (cx, cy: cell column and row inside the
//     square), top-left corner at
//         left(n) = s * (16 + 2 * tri(n, 100)),  top(n) = s * (40 + tri(n, 75)),
//         tri(n, p) = n mod 2p when that is < p, else 2p - (n mod 2p)   (a triangle wave),
//     so it moves every frame and stays inside a 320 x 240 (or larger) picture.
// Frame n is shown at n / fps seconds after the clip's first frame. The clips are H.264 (yuv420p),
// so decoded pixels are close to these values, not equal (allow about 12 per channel away from
// the square's and marks' edges).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tv::test {

// The cache folder in the build tree (created on first use).
std::string media_dir();

std::string make_clip(const std::string& name, const std::vector<std::string>& args);

struct RawSpec {
    int width = 320;
    int height = 240;
    int fps = 30;
    int frames = 30;
};
// Writes frame n into rgb (width * 3 bytes per row, no padding).
using FrameFill = std::function<void(int n, std::uint8_t* rgb)>;

// encode: ffmpeg output options (codec, GOP, container flags); the container follows name's
// extension. tag: bump it when fill draws something else.
std::string make_clip_from_frames(const std::string& name, const RawSpec& spec,
                                  const FrameFill& fill, const std::vector<std::string>& encode,
                                  const std::string& tag);

std::string truncated_copy(const std::string& src, const std::string& name, double fraction);

// The stream gets the display matrix av_display_rotation_set(m, degrees) followed by
// av_display_matrix_flip(m, hflip, vflip), as FFmpeg reads it back. Players (the ffmpeg program)
// show degrees = 90 turned a quarter clockwise, like a phone's portrait video: the stored top-left
// corner at the top-right. hflip mirrors that shown picture left-right, vflip top-bottom. The
// container follows name's extension (use .mp4 or .mov).
std::string with_display_matrix(const std::string& src, const std::string& name, int degrees,
                                bool hflip, bool vflip);

std::string make_file(const std::string& name, const std::string& bytes);

// The square scene, see above.
struct SquarePos {
    int left = 0;
    int top = 0;
    int side = 0;
};
SquarePos square_at(int n, int width);
void square_scene(int n, int width, int height, std::uint8_t* rgb);
// A scene with nothing in common with the square scene (dark blue with wide bright diagonal
// stripes that move 2s pixels per frame; no corner marks, no square).
void stripe_scene(int n, int width, int height, std::uint8_t* rgb);

struct Clip {
    std::string path;
    int width = 0;  // stored size
    int height = 0;
    int fps = 0;
    int frames = 0;
};

// 320x240, 30 fps, 90 frames (3 s) of the square scene; mp4, H.264 with x264's defaults.
Clip square_clip();

// 320x240, 30 fps, 90 frames: the square scene for frames 0-44, the stripe scene from frame 45
// (the cut is at CUT_TIME = 1.5 s); mp4.
inline constexpr int CUT_FRAME = 45;
inline constexpr double CUT_TIME = 1.5;
Clip cut_clip();

// 320x240, 30 fps, 300 frames (10 s) of the square scene; mp4, H.264 with 3 B-frames and a fixed
// GOP of 250 (keyframes at frames 0 and 250 only).
Clip long_gop_clip();

// The long-GOP clip's frames in MPEG-TS: the stream starts near 1.4 s, not at 0.
Clip ts_clip();

// 320x240, 30 fps, 30 frames of the square scene in an mp4 with the given display matrix (see
// with_display_matrix). rotated_clip(90) is shown 240x320 with its corner marks turned clockwise:
// blue top-left, red top-right, white bottom-left, green bottom-right.
Clip rotated_clip(int degrees, bool hflip = false, bool vflip = false);

// MPEG-TS, 30 fps: frames 0-29 at 320x240, then frames 30-59 at 160x120 (both the square scene,
// the second one drawn at width 320 and scaled down by half); timestamps run on across the change.
Clip size_change_clip();

// 1280x720, 30 fps, 60 frames of the square scene (s = 4); mp4.
Clip hd_clip();

// The long-GOP mp4 with its index at the front (faststart), cut after 60 % of its bytes: it
// opens, and its frames end early.
std::string truncated_mp4();
// The MPEG-TS clip cut after 60 % of its bytes.
std::string truncated_ts();
// One second of a sine tone (WAV): a media file without a video stream.
std::string audio_only_file();
// A text file, and a zero-byte file named like a video.
std::string text_file();
std::string empty_file();

}  // namespace tv::test

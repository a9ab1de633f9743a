/*
 * Makes test videos and data files on demand and caches them in one media folder, so each is made
 * once and reused. Each maker builds a file name from the requested name plus a hash of everything
 * that shapes the output: frame spec, scene tag, encoder arguments, source and cut length. cached
 * then writes to a unique temporary path and renames it into place only on success. Frames are
 * drawn as raw RGB by square_scene or stripe_scene and piped into an ffmpeg child started with
 * posix_spawn. Other files come from re-muxing with libavformat, truncating or writing bytes
 * directly. A failure yields an empty path, which the makers built on top pass on.
 */
#include "support/media.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

// The environment handed unchanged to the spawned ffmpeg.
extern char** environ;

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// 64-bit FNV-1a: xor in each byte, then multiply by the prime. The result depends only on the
// bytes, so cache names stay the same across builds and machines.
std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// "name.ext" + key -> "name-<hash>.ext"
std::string cached_name(const std::string& name, const std::string& key) {
    // Only the low 32 bits are printed, as eight hex digits. The fixed "threads-1" part of the
    // hashed text ties names to one-thread encoding, so changing it renames every cached file.
    char hex[17];
    (void)std::snprintf(
        hex, sizeof hex, "%08llx",
        static_cast<unsigned long long>(fnv1a(name + '\n' + key + "\nthreads-1") & 0xffffffffu));
    // rfind finds the last dot, so a.b.mp4 becomes a.b-<hash>.mp4, and a name with no dot gets the
    // hash appended.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return name + "-" + hex;
    return name.substr(0, dot) + "-" + hex + name.substr(dot);
}

// The pid and a per-process counter keep temporary names unique across parallel test processes and
// threads. Staying in the final folder lets the later rename work in one step.
std::string temp_path_for(const std::string& final_path) {
    static std::atomic<int> counter{0};
    const fs::path p(final_path);
    return (p.parent_path() / (".tmp-" + std::to_string(getpid()) + "-" +
                               std::to_string(counter++) + "-" + p.filename().string()))
        .string();
}

// Reads the whole file; a missing file gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Retries after EINTR and continues after short writes. Any other error, or a write of zero bytes,
// returns false.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs ffmpeg with args; when feed is set, it writes ffmpeg's standard input through the given
// descriptor. True when ffmpeg exits with 0; otherwise prints its messages.
bool run_ffmpeg(const std::vector<std::string>& args,
                const std::function<bool(int fd)>& feed = nullptr) {
    // -nostdin keeps ffmpeg off the terminal, -y overwrites the output, and -v error limits the
    // log to errors.
    std::vector<std::string> all = {TV_FFMPEG, "-nostdin", "-y", "-v", "error"};
    if (feed) all.erase(all.begin() + 1);  // standard input is the frame pipe
    all.insert(all.end(), args.begin(), args.end());
    // One encoder thread, so that a clip is the same bytes on every machine: x264 with its
    // automatic thread count (1.5 per core) encodes differently on 2 and 8 cores, and a tracking
    // scene that passed on clips made on 8 cores failed on ones made on 2. The output path is last.
    if (!args.empty()) all.insert(all.end() - 1, {"-threads", "1"});
    // argv points into the strings in all, so all must outlive posix_spawn and the failure
    // message.
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    // ffmpeg's messages go to a uniquely named log beside the media. It is read back only on
    // failure and is always deleted.
    const std::string log = temp_path_for(media_dir() + "/ffmpeg.log");
    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the one duplicated onto
    // descriptor 0. ffmpeg therefore sees end of input once this side closes.
    if (feed && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets default SIGPIPE handling, because an ignored disposition in the parent would
    // otherwise carry over through exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, TV_FFMPEG, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    bool fed = true;
    if (feed) {
        ::close(pipe_fds[0]);
        if (spawned == 0) {
            // A dying ffmpeg must show as a failed write here, not kill the test with SIGPIPE.
            struct sigaction ignore {
            }, old{};
            ignore.sa_handler = SIG_IGN;
            // SIGPIPE is ignored only while feeding, and the old handler comes back afterwards.
            sigaction(SIGPIPE, &ignore, &old);
            fed = feed(pipe_fds[1]);
            sigaction(SIGPIPE, &old, nullptr);
        }
        ::close(pipe_fds[1]);
    }
    // posix_spawn returns its error number rather than setting errno, hence strerror(spawned).
    if (spawned != 0) {
        (void)std::fprintf(stderr, "cannot start %s: %s\n", TV_FFMPEG, std::strerror(spawned));
        return false;
    }
    int status = 0;
    // waitpid is retried on EINTR so a signal cannot leave the child unreaped with an unread
    // status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed feed counts as failure even when ffmpeg exits 0.
    const bool ok = fed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        std::string cmd;
        for (const auto& a : all) cmd += a + " ";
        (void)std::fprintf(stderr, "ffmpeg failed: %s\n%s\n", cmd.c_str(), slurp(log).c_str());
    }
    ::unlink(log.c_str());
    return ok;
}

// Makes final_path (unless present) by calling make(temp path), then renaming.
std::string cached(const std::string& final_path,
                   const std::function<bool(const std::string& tmp)>& make) {
    // An existing file is taken as finished, since only complete files are ever renamed to a final
    // path.
    if (fs::exists(final_path)) return final_path;
    const std::string tmp = temp_path_for(final_path);
    // On failure the partial temporary file is removed, and the empty path tells the caller.
    if (!make(tmp)) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return {};
    }
    // rename in the same folder puts the file in place in one step, so no reader sees a partial
    // file, even when two processes make it at once.
    if (std::rename(tmp.c_str(), final_path.c_str()) != 0) {
        std::perror("rename");
        return {};
    }
    return final_path;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    // Each argument ends with the 0x1f unit separator, so {"a b"} and {"a","b"} give different
    // keys.
    for (const auto& a : v) s += a + '\x1f';
    return s;
}

// Triangle wave of period 2p that counts up from 0 to p and back. With p=100, n=150 gives 50 and
// n=199 gives 1.
int tri(int n, int p) {
    const int m = n % (2 * p);
    return m < p ? m : 2 * p - m;
}

// Rows are packed RGB, width*3 bytes each. Callers must keep x and y inside the frame.
void put(std::uint8_t* rgb, int width, int x, int y, std::uint8_t r, std::uint8_t g,
         std::uint8_t b) {
    // The size_t cast keeps the offset from overflowing int on large frames.
    std::uint8_t* p = rgb + (static_cast<std::size_t>(y) * width + x) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

// Shared x264 settings: veryfast preset, CRF 18 and yuv420p pixels.
const std::vector<std::string> H264 = {"-c:v", "libx264", "-preset",  "veryfast",
                                       "-crf", "18",      "-pix_fmt", "yuv420p"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Renders square_scene at spec's size under the tag "square-1", so equal name, spec and encoding
// share one cached file. The returned Clip repeats spec's numbers.
Clip square_scene_clip(const std::string& name, const RawSpec& spec,
                       const std::vector<std::string>& encode) {
    const int w = spec.width, h = spec.height;
    return {make_clip_from_frames(
                name, spec, [w, h](int n, std::uint8_t* rgb) { square_scene(n, w, h, rgb); },
                encode, "square-1"),
            spec.width, spec.height, spec.fps, spec.frames};
}

// 320x240 at 30 fps for 300 frames.
const RawSpec LONG_GOP = {320, 240, 30, 300};
// -g 250 with -keyint_min 250 and scene-cut detection off place keyframes only at frames 0 and 250
// of the 300, and -bf 3 adds B-frames.
const std::vector<std::string> LONG_GOP_ENCODE =
    H264 +
    std::vector<std::string>{"-bf", "3", "-g", "250", "-keyint_min", "250", "-sc_threshold", "0"};

}  // namespace

std::string media_dir() {
    // A function-local static, so the folder is made once per process. An error here is ignored
    // and shows later when writing there fails.
    static const std::string dir = [] {
        std::error_code ec;
        fs::create_directories(TV_TEST_MEDIA_DIR, ec);
        return std::string(TV_TEST_MEDIA_DIR);
    }();
    return dir;
}

std::string make_clip(const std::string& name, const std::vector<std::string>& args) {
    // The cache key is the whole ffmpeg argument list, so any change in it makes a new file.
    return cached(media_dir() + "/" + cached_name(name, join(args)), [&](const std::string& tmp) {
        // The temporary path goes last, as ffmpeg's output.
        return run_ffmpeg(args + std::vector<std::string>{tmp});
    });
}

std::string make_clip_from_frames(const std::string& name, const RawSpec& spec,
                                  const FrameFill& fill, const std::vector<std::string>& encode,
                                  const std::string& tag) {
    // A spec of 320, 240, 30 and 90 with tag square-1 gives "320x240@30#90|square-1|" followed by
    // the joined encoder arguments.
    std::ostringstream key;
    key << spec.width << 'x' << spec.height << '@' << spec.fps << '#' << spec.frames << '|' << tag
        << '|' << join(encode);
    return cached(media_dir() + "/" + cached_name(name, key.str()), [&](const std::string& tmp) {
        // "-i -" reads raw rgb24 frames of this size and rate from standard input. The encoder
        // arguments follow, then the output.
        const std::vector<std::string> args =
            std::vector<std::string>{
                "-f",       "rawvideo",
                "-pix_fmt", "rgb24",
                "-s",       std::to_string(spec.width) + "x" + std::to_string(spec.height),
                "-r",       std::to_string(spec.fps),
                "-i",       "-"} +
            encode + std::vector<std::string>{tmp};
        return run_ffmpeg(args, [&](int fd) {
            // One width*height*3 buffer is reused for every frame, so each fill call must redraw
            // the whole frame, as square_scene and stripe_scene do.
            std::vector<std::uint8_t> rgb(static_cast<std::size_t>(spec.width) * spec.height * 3);
            for (int n = 0; n < spec.frames; ++n) {
                fill(n, rgb.data());
                // A failed write stops the feed early, and run_ffmpeg then reports failure.
                if (!write_all(fd, rgb.data(), rgb.size())) return false;
            }
            return true;
        });
    });
}

// Keeps the first fraction of src's bytes, rounded down, so 0.6 of a 10,000-byte file keeps 6,000.
// The key includes the byte count kept.
std::string truncated_copy(const std::string& src, const std::string& name, double fraction) {
    // An empty source path means the source failed, and that failure is passed on.
    if (src.empty()) return {};
    const std::string bytes = slurp(src);
    const auto keep = static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction);
    return cached(media_dir() + "/" + cached_name(name, src + "|" + std::to_string(keep)),
                  [&](const std::string& tmp) {
                      std::ofstream out(tmp, std::ios::binary);
                      out.write(bytes.data(), static_cast<std::streamsize>(keep));
                      return static_cast<bool>(out);
                  });
}

std::string with_display_matrix(const std::string& src, const std::string& name, int degrees,
                                bool hflip, bool vflip) {
    if (src.empty()) return {};
    std::ostringstream key;
    key << src << '|' << degrees << '|' << hflip << vflip;
    return cached(media_dir() + "/" + cached_name(name, key.str()), [&](const std::string& tmp) {
        // Copies every packet without re-encoding and attaches a display matrix with the given
        // rotation and flips to each video stream.
        AVFormatContext* in = nullptr;
        AVFormatContext* out = nullptr;
        AVPacket* pkt = av_packet_alloc();
        bool ok = pkt && avformat_open_input(&in, src.c_str(), nullptr, nullptr) >= 0 &&
                  avformat_find_stream_info(in, nullptr) >= 0 &&
                  avformat_alloc_output_context2(&out, nullptr, nullptr, tmp.c_str()) >= 0;
        // ok is checked first, so in is never read when opening failed.
        for (unsigned i = 0; ok && i < in->nb_streams; ++i) {
            AVStream* st = avformat_new_stream(out, nullptr);
            ok = st && avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar) >= 0;
            if (!ok) break;
            // codec_tag is cleared so the output muxer picks a tag valid for its own container.
            st->codecpar->codec_tag = 0;
            st->time_base = in->streams[i]->time_base;
            if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                // Nine int32 values form the 3x3 matrix; the rotation is set first and the flips
                // are applied on top.
                auto* m = reinterpret_cast<int32_t*>(
                    av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
                ok = m != nullptr;
                if (ok) {
                    av_display_rotation_set(m, degrees);
                    av_display_matrix_flip(m, hflip, vflip);
                }
            }
        }
        ok = ok && avio_open(&out->pb, tmp.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(out, nullptr) >= 0;
        while (ok && av_read_frame(in, pkt) >= 0) {
            const AVStream* is = in->streams[pkt->stream_index];
            // Timestamps are moved into the output stream's time base, which writing the header
            // may have changed. pos -1 lets the muxer choose file positions.
            av_packet_rescale_ts(pkt, is->time_base, out->streams[pkt->stream_index]->time_base);
            pkt->pos = -1;
            ok = av_interleaved_write_frame(out, pkt) >= 0;
            av_packet_unref(pkt);
        }
        ok = ok && av_write_trailer(out) >= 0;
        // Cleanup runs on every path, and each release call here accepts a null context.
        if (out && out->pb) avio_closep(&out->pb);
        avformat_free_context(out);
        avformat_close_input(&in);
        av_packet_free(&pkt);
        if (!ok)
            (void)std::fprintf(stderr, "cannot re-mux %s with a display matrix\n", src.c_str());
        return ok;
    });
}

// The key is the bytes themselves, so different contents under one name get different files.
std::string make_file(const std::string& name, const std::string& bytes) {
    return cached(media_dir() + "/" + cached_name(name, bytes), [&](const std::string& tmp) {
        std::ofstream out(tmp, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    });
}

// s scales positions for frames wider than 320, so width 1280 gives s=4. The two coordinates
// bounce within 16..216 and 40..115, times s, with different periods, and the side is 48*s.
SquarePos square_at(int n, int width) {
    const int s = std::max(1, width / 320);
    return {s * (16 + 2 * tri(n, 100)), s * (40 + tri(n, 75)), 48 * s};
}

// Draws a gradient background and a solid 24*s square of its own colour in each corner, so each
// corner can be told apart. On top goes the moving checkered square with 8*s cells.
void square_scene(int n, int width, int height, std::uint8_t* rgb) {
    const int s = std::max(1, width / 320);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            put(rgb, width, x, y, static_cast<std::uint8_t>(40 + 120 * x / width),
                static_cast<std::uint8_t>(60 + 100 * y / height), 90);
    const int m = 24 * s;
    for (int y = 0; y < m && y < height; ++y)
        for (int x = 0; x < m && x < width; ++x) {
            put(rgb, width, x, y, 255, 0, 0);
            put(rgb, width, width - 1 - x, y, 0, 255, 0);
            put(rgb, width, x, height - 1 - y, 0, 0, 255);
            put(rgb, width, width - 1 - x, height - 1 - y, 255, 255, 255);
        }
    const SquarePos sq = square_at(n, width);
    const int cell = 8 * s;
    for (int y = 0; y < sq.side; ++y)
        for (int x = 0; x < sq.side; ++x) {
            const int px = sq.left + x, py = sq.top + y;
            // Any part of the square beyond the right or bottom edge is clipped.
            if (px >= width || py >= height) continue;
            if ((x / cell + y / cell) % 2 == 0)
                put(rgb, width, px, py, 240, 200, 40);
            else
                put(rgb, width, px, py, 20, 30, 160);
        }
}

// Diagonal stripes of period 64*s, shifted by 2*s pixels each frame, so the whole picture changes
// from frame to frame.
void stripe_scene(int n, int width, int height, std::uint8_t* rgb) {
    const int s = std::max(1, width / 320);
    const int period = 64 * s;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int phase = (x + y + 2 * s * n) % period;
            if (phase < period / 2)
                put(rgb, width, x, y, 230, 230, 250);
            else
                put(rgb, width, x, y, 10, 20, 70);
        }
}

Clip square_clip() {
    return square_scene_clip("square.mp4", {320, 240, 30, 90}, H264);
}

// Frames before CUT_FRAME show the square scene and the rest show the stripes, giving one hard
// scene cut.
Clip cut_clip() {
    const RawSpec spec{320, 240, 30, 90};
    return {make_clip_from_frames(
                "cut.mp4", spec,
                [](int n, std::uint8_t* rgb) {
                    if (n < CUT_FRAME)
                        square_scene(n, 320, 240, rgb);
                    else
                        stripe_scene(n, 320, 240, rgb);
                },
                H264, "cut-1"),
            spec.width, spec.height, spec.fps, spec.frames};
}

Clip long_gop_clip() {
    return square_scene_clip("long-gop.mp4", LONG_GOP, LONG_GOP_ENCODE);
}

// Same frames and encoding as long_gop_clip; the .ts name makes ffmpeg write MPEG-TS, chosen from
// the extension.
Clip ts_clip() {
    return square_scene_clip("long-gop.ts", LONG_GOP, LONG_GOP_ENCODE);
}

// The 30-frame source is re-muxed with only a new matrix, so the Clip keeps the source's width and
// height.
Clip rotated_clip(int degrees, bool hflip, bool vflip) {
    Clip c = square_scene_clip("rotate-src.mp4", {320, 240, 30, 30}, H264);
    c.path = with_display_matrix(c.path, "rotated.mp4", degrees, hflip, vflip);
    return c;
}

// Two MPEG-TS parts are joined byte by byte. First come 30 frames at 320x240, then frames 30 to 59
// scaled to 160x120 and offset by 1 s, so timestamps continue. The Clip reports the first part's
// size and 60 frames.
Clip size_change_clip() {
    const std::vector<std::string> ts = H264 + std::vector<std::string>{"-bf", "0", "-f", "mpegts"};
    const Clip a = square_scene_clip("size-a.ts", {320, 240, 30, 30}, ts);
    const std::string b = make_clip_from_frames(
        "size-b.ts", {320, 240, 30, 30},
        [](int n, std::uint8_t* rgb) { square_scene(n + 30, 320, 240, rgb); },
        std::vector<std::string>{"-vf", "scale=160:120", "-output_ts_offset", "1"} + ts,
        "square-1");
    if (a.path.empty() || b.empty()) return {};
    const std::string joined = slurp(a.path) + slurp(b);
    return {make_file("size-change.ts", joined), 320, 240, 30, 60};
}

Clip hd_clip() {
    return square_scene_clip("hd.mp4", {1280, 720, 30, 60}, H264);
}

// +faststart puts the index at the front, so cutting at 60% keeps a readable header while the
// later samples are lost.
std::string truncated_mp4() {
    const Clip c =
        square_scene_clip("long-gop-faststart.mp4", LONG_GOP,
                          LONG_GOP_ENCODE + std::vector<std::string>{"-movflags", "+faststart"});
    return truncated_copy(c.path, "truncated.mp4", 0.6);
}

std::string truncated_ts() {
    return truncated_copy(ts_clip().path, "truncated.ts", 0.6);
}

// A one-second 440 Hz sine tone from ffmpeg's lavfi source, with no video stream.
std::string audio_only_file() {
    return make_clip("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
}

// Plain text saved under a video extension.
std::string text_file() {
    return make_file("notes.mp4", "This is not a video, only text.\n");
}

// A zero-byte file under a video extension.
std::string empty_file() {
    return make_file("empty.mp4", "");
}

}  // namespace tv::test

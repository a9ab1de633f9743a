// Hostile videos against the frame sources and through both tools end to end: files that name
// other files (playlists, lists, image sequences), frames no memory budget can hold, and frames
// that carry no times.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/video.h"
#include "reference.h"
#include "support/media.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using tv::test::Clip;
using tv::test::ProgramRun;
using tv::test::run_program;

const std::string PERSON = R"({"kind":"person"})";
const std::string CENTRE_BOX = R"({"kind":"box","x":0.3,"y":0.3,"w":0.4,"h":0.4,"at":0})";
constexpr long TWO_GB_KIB = 2L * 1000 * 1000;

// The tools under test, from this build.
const std::string MATTECUT = MATTECUT_EXE;
const std::string BOXFOLLOW = BOXFOLLOW_EXE;

std::size_t png_count(const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = out.find("\x89PNG\r\n"); at != std::string::npos;
         at = out.find("\x89PNG\r\n", at + 1))
        ++n;
    return n;
}

// An empty folder of this test's own under the media cache.
fs::path fresh_folder(const std::string& name) {
    const fs::path p = fs::path(tv::test::media_dir()) / "hostile" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Every path the program tried to open (openat, open, openat2), made absolute against cwd, as
// strace saw them: attempts that failed count too.
std::set<fs::path> opened_paths(const std::vector<std::string>& argv, const fs::path& cwd,
                                ProgramRun* run) {
    const fs::path trace = cwd.parent_path() / (cwd.filename().string() + ".trace");
    std::vector<std::string> traced = {"/usr/bin/strace",           "-f", "-qq",         "-e",
                                       "trace=open,openat,openat2", "-o", trace.string()};
    traced.insert(traced.end(), argv.begin(), argv.end());
    // LeakSanitizer cannot work under ptrace; the untraced runs still check for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = std::string(asan ? asan : "") + ":detect_leaks=0";
    *run = run_program(traced, cwd.string(), {{"ASAN_OPTIONS", no_leak_check}});
    std::set<fs::path> paths;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find('"');
        const auto close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos) continue;
        const fs::path p = line.substr(open + 1, close - open - 1);
        // openat(N, "name") with a directory descriptor N resolves against a folder that was
        // itself opened (and traced) by its own path; only AT_FDCWD makes a name cwd-relative.
        const auto call = line.find("openat");
        const bool from_dir_fd =
            call != std::string::npos && call < open && line.find("AT_FDCWD", call) > open;
        if (!p.is_absolute() && from_dir_fd) continue;
        paths.insert((p.is_absolute() ? p : cwd / p).lexically_normal());
    }
    return paths;
}

bool inside(const fs::path& p, const fs::path& folder) {
    const auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// A playlist, a list or an image-sequence name given as the video: the file is refused as "no
// video track" (mattecut) and "no frame at" (boxfollow), and neither tool opens any file it names,
// by absolute or relative path. The real video at the end is the check's own control: the one
// file that is opened shows up in the trace.
TEST(Hostile, FilesThatNameOtherFilesAreNotRead) {
    const Clip ts = tv::test::ts_clip();
    const Clip mp4 = tv::test::square_clip();
    ASSERT_FALSE(ts.path.empty());
    ASSERT_FALSE(mp4.path.empty());
    const std::string png = tv::test::make_clip(
        "decoy.png", {"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1"});
    ASSERT_FALSE(png.empty());

    struct Case {
        const char* name;
        const char* video;  // the name given to the tools, relative to the case's folder
        // The video's text; $ABS stands for the other folder's absolute path.
        const char* text;
        bool refused;
    };
    const Case cases[] = {
        {"hls_named_mp4", "clip.mp4",
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
         "#EXTINF:10.0,\n$ABS/far.ts\n#EXTINF:10.0,\nnear.ts\n#EXTINF:10.0,\n../near.ts\n"
         "#EXT-X-ENDLIST\n",
         true},
        {"ffconcat_named_mp4", "clip.mp4",
         "ffconcat version 1.0\nfile near.mp4\nfile '$ABS/far.mp4'\n", true},
        {"image_sequence", "frame%d.png", nullptr, true},
        {"real_video", "near.mp4", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = fresh_folder(c.name);
        const fs::path far = fresh_folder(std::string(c.name) + "-far");
        for (const fs::path& folder : {here, far}) {
            fs::copy_file(ts.path, folder / "near.ts");
            fs::copy_file(ts.path, folder / "far.ts");
            fs::copy_file(mp4.path, folder / "near.mp4");
            fs::copy_file(mp4.path, folder / "far.mp4");
            fs::copy_file(png, folder / "frame1.png");
            fs::copy_file(png, folder / "frame2.png");
        }
        fs::copy_file(ts.path, here.parent_path() / "near.ts",
                      fs::copy_options::overwrite_existing);
        if (c.text) {
            std::string text = c.text;
            for (auto at = text.find("$ABS"); at != std::string::npos; at = text.find("$ABS"))
                text.replace(at, 4, far.string());
            write_text(here / c.video, text);
        }
        const fs::path video = (here / c.video).lexically_normal();

        // The frame sources themselves.
        const auto range = tv::open_range(video.string(), 0, 10);
        const auto grabber = tv::open_grabber(video.string());
        EXPECT_EQ(range.ok(), !c.refused);
        EXPECT_EQ(grabber.ok(), !c.refused);
        if (c.refused && !range.ok()) {
            EXPECT_EQ(range.error().stage, tv::Stage::open);
        }

        // Both tools, by the relative name from the case's folder, traced.
        ProgramRun cut, follow;
        const auto cut_opened =
            opened_paths({MATTECUT, c.video, "0", "0.2", PERSON, "{}"}, here, &cut);
        const auto follow_opened =
            opened_paths({BOXFOLLOW, c.video, "0", "0.2", "0.1", CENTRE_BOX}, here, &follow);
        if (c.refused) {
            EXPECT_EQ(cut.status, 1);
            EXPECT_EQ(cut.err, "no video track\n");
            EXPECT_EQ(png_count(cut.out), 0u);
            EXPECT_EQ(follow.status, 1);
            EXPECT_EQ(follow.err, "no frame at 0.0\n");
            EXPECT_EQ(follow.out.substr(0, 200), "");
        } else {
            EXPECT_EQ(cut.status, 0) << cut.err;
            EXPECT_EQ(png_count(cut.out), 6u);
            EXPECT_EQ(follow.status, 0) << follow.err;
        }
        for (const auto* opened : {&cut_opened, &follow_opened}) {
            EXPECT_FALSE(opened->empty()) << "strace saw no open at all";
            // A name with %d is taken for an image sequence from the name alone, unopened.
            if (!c.refused) {
                EXPECT_TRUE(opened->contains(video)) << video;
            }
            for (const fs::path& p : *opened) {
                const bool ours = inside(p, here.parent_path()) || inside(p, far);
                EXPECT_TRUE(!ours || p == video) << "opened " << p;
            }
        }
    }
}

// Whether the view shows the square scene's frame n (a yellow cell inside the square where frame
// n has it, background just left of it).
bool shows_frame(const tv::FrameView& v, int n) {
    const tv::test::SquarePos sq = tv::test::square_at(n, v.width);
    const auto in = tv::test::pixel(v, sq.left + 4, sq.top + 4);
    const auto out = tv::test::pixel(v, sq.left - 3, sq.top + 4);
    return in.r > 200 && in.g > 160 && out.r < 200;
}

// Raw video streams carry no timestamps at all: frames are placed one frame duration apart at the
// stream's frame rate, from 0. Both sources, both tools; a decreasing list goes back by rewinding.
TEST(Hostile, FramesWithoutTimes) {
    const tv::test::RawSpec spec{320, 240, 30, 45};
    const struct {
        const char* name;
        std::vector<std::string> encode;
    } cases[] = {
        {"untimed.h264",
         {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-pix_fmt", "yuv420p", "-f",
          "h264"}},
        {"untimed.hevc",
         {"-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=none", "-pix_fmt",
          "yuv420p", "-f", "hevc"}},
        {"untimed.m4v", {"-c:v", "mpeg4", "-q:v", "2", "-bf", "1", "-f", "m4v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tv::test::make_clip_from_frames(
            c.name, spec,
            [&](int n, std::uint8_t* rgb) {
                tv::test::square_scene(n, spec.width, spec.height, rgb);
            },
            c.encode, "square-1");
        ASSERT_FALSE(path.empty());

        const struct {
            double from, to;
            int first, count;
        } ranges[] = {{0, 100, 0, 45}, {0.5, 1.0, 15, 15}};
        for (const auto& r : ranges) {
            tv::RangeReaderPtr reader = tv::test::range(path, r.from, r.to);
            ASSERT_TRUE(reader);
            int n = r.first;
            while (const auto v = tv::test::next(*reader)) {
                EXPECT_NEAR(v->time, n / 30.0, 1e-6) << "frame " << n;
                EXPECT_TRUE(shows_frame(*v, n)) << "frame " << n;
                ++n;
            }
            EXPECT_EQ(n - r.first, r.count) << "from " << r.from;
        }

        tv::GrabberPtr g = tv::test::grabber(path);
        ASSERT_TRUE(g);
        for (const int n : {36, 20, 3, 0, 44, 10}) {
            const auto v = tv::test::grab(*g, (n + 0.5) / 30.0);
            ASSERT_TRUE(v) << "frame " << n;
            EXPECT_NEAR(v->time, n / 30.0, 1e-6) << "frame " << n;
            EXPECT_TRUE(shows_frame(*v, n)) << "frame " << n;
        }

        const ProgramRun cut = run_program({MATTECUT, path, "0", "10", PERSON, "{}"});
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_EQ(png_count(cut.out), 45u);
        const ProgramRun follow = run_program({BOXFOLLOW, path, "0", "1", "0.1", CENTRE_BOX});
        EXPECT_EQ(follow.status, 0) << follow.err;
        EXPECT_EQ(std::count(follow.out.begin(), follow.out.end(), '\n'), 11) << follow.out;
    }
}

// Memory is bounded by bytes, whatever the frame size: a 250 KB file of four 16000 x 16000 frames
// (1 GB each in BGRA) is refused before any of them is decoded, and the largest accepted size
// runs with its frames in flight cut down to fit. Peak memory of each tool stays under 2 GB.
TEST(Hostile, FramesNoBudgetCanHold) {
    const struct {
        const char* name;
        std::vector<std::string> make;
        const char* size;  // accepted frames: the size note; refused: nullptr
        std::size_t frames;
    } cases[] = {
        {"huge.mkv",
         {"-f", "lavfi", "-i", "color=size=16000x16000:rate=4:duration=1", "-c:v", "ffv1"},
         nullptr,
         0},
        {"largest.avi",
         {"-f", "lavfi", "-i", "color=c=gray:size=8192x4096:rate=4:duration=0.75", "-c:v", "mjpeg",
          "-q:v", "5"},
         "8192x4096",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tv::test::make_clip(c.name, c.make);
        ASSERT_FALSE(path.empty());
        const ProgramRun cut = run_program({MATTECUT, path, "0", "10", PERSON, "{}"});
        const ProgramRun follow = run_program({BOXFOLLOW, path, "0", "0.5", "0.25", CENTRE_BOX});
        EXPECT_LT(cut.peak_rss_kib, TWO_GB_KIB);
        EXPECT_LT(follow.peak_rss_kib, TWO_GB_KIB);
        if (c.size) {
            EXPECT_EQ(cut.status, 0) << cut.err;
            EXPECT_EQ(cut.err, std::string(c.size) + "\n");
            EXPECT_EQ(png_count(cut.out), c.frames);
            EXPECT_EQ(follow.status, 0) << follow.err;
            continue;
        }
        EXPECT_EQ(cut.status, 1);
        EXPECT_EQ(cut.err, "read failed: the frame size is too large\n");
        EXPECT_EQ(png_count(cut.out), 0u);
        EXPECT_EQ(follow.status, 1);
        EXPECT_EQ(follow.err, "no frame at 0.0\n");

        tv::RangeReaderPtr reader = tv::test::range(path, 0, 10);
        ASSERT_TRUE(reader);
        const auto first = tv::next_frame(*reader);
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error().stage, tv::Stage::decode);
        EXPECT_EQ(first.error().text, "the frame size is too large");
        const auto grabber = tv::open_grabber(path);
        ASSERT_FALSE(grabber.ok());
        EXPECT_EQ(grabber.error().text, "the frame size is too large");
    }
}

}  // namespace

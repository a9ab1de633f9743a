// The mattecut program end to end on videos made by the tests: the argument checks, the failure
// statuses, the PNG stream and what its pictures hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/out.h"
#include "common/video.h"
#include "person.h"
#include "run.h"
#include "shape.h"
#include "support/media.h"
#include "tool_run.h"

namespace {

using mattecut_test::Image;
using mattecut_test::run_tool;
using mattecut_test::ToolResult;

const std::string USAGE = "usage: mattecut <video> <from> <to> <select-json> <opts-json>\n";
const std::string PERSON = R"({"kind":"person"})";
const std::string ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const std::string HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
// ISNet at a small input size: its masks on the test clips are good enough, and fast.
const std::map<std::string, std::string> SMALL_ISNET = {{"TV_ISNET_SIZE", "320"}};

std::string exe() {
    const char* p = std::getenv("MATTECUT_EXE");
    return p != nullptr ? p : "";
}

ToolResult mattecut(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
    return run_tool(exe(), args, env);
}

std::vector<Image> pictures(const ToolResult& r) {
    auto images = mattecut_test::decode_png_stream(r.out);
    EXPECT_TRUE(images.has_value()) << "standard output is not a clean PNG stream";
    return images.value_or(std::vector<Image>{});
}

// The frames the range reader delivers for the same range, as BGRA copies.
struct Frame {
    int width, height;
    double time;
    std::vector<std::uint8_t> bgra;
};
std::vector<Frame> reference_frames(const std::string& path, double from, double to) {
    std::vector<Frame> frames;
    tv::Result<tv::RangeReaderPtr> r = tv::open_range(path, from, to);
    if (!r.ok()) return frames;
    for (;;) {
        const tv::Result<std::optional<tv::FrameView>> next = tv::next_frame(**r);
        if (!next.ok() || !*next) break;
        const tv::FrameView* f = &**next;
        if (f->time >= to - tv::TIME_SLACK) break;
        Frame copy{f->width, f->height, f->time, {}};
        for (int y = 0; y < f->height; ++y) {
            const std::uint8_t* row = f->data + static_cast<std::size_t>(y) * f->stride;
            copy.bgra.insert(copy.bgra.end(), row, row + 4 * f->width);
        }
        frames.push_back(std::move(copy));
    }
    return frames;
}

// RGB of the picture equals the frame's; false at the first difference.
bool same_colour(const Image& img, const Frame& f) {
    if (img.width != f.width || img.height != f.height) return false;
    for (std::size_t i = 0; i < f.bgra.size(); i += 4) {
        if (img.rgba[i] != f.bgra[i + 2] || img.rgba[i + 1] != f.bgra[i + 1] ||
            img.rgba[i + 2] != f.bgra[i]) {
            return false;
        }
    }
    return true;
}

cv::Mat alpha_of(const Image& img) {
    cv::Mat a(img.height, img.width, CV_8U);
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) a.at<std::uint8_t>(y, x) = img.px(x, y)[3];
    }
    return a;
}

// The share of the region's alpha values above 128.
double opaque_share(const Image& img, cv::Rect region) {
    const cv::Mat a = alpha_of(img)(region);
    return static_cast<double>(cv::countNonZero(a > 128)) / region.area();
}

// The mask the program should make for a frame in person mode, made here with the same model, the
// same steps and the history of the frames before it.
std::vector<std::uint8_t> person_matte(const Frame& f, const tv::Opts& opts,
                                       tv::mattecut::MaskHistory& history) {
    static std::optional<tv::mattecut::Sources> sources;
    if (!sources) {
        tv::Result<tv::mattecut::PersonSource> loaded = tv::mattecut::load_person();
        if (!loaded.ok()) {
            ADD_FAILURE() << loaded.error().text;
            return {};
        }
        sources = tv::mattecut::Sources{std::move(*loaded), std::nullopt};
    }
    tv::mattecut::Args args;
    args.select.kind = "person";
    const tv::FrameView view{f.bgra.data(), f.width, f.height, 4 * f.width, f.time};
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(f.width) * f.height);
    tv::mattecut::shape(tv::mattecut::frame_mask(args, *sources, history, view, f.time), f.width,
                        f.height, opts, buf);
    return buf;
}

class Mattecut : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(exe().empty()) << "MATTECUT_EXE is not set";
        tv::init_tool_process();  // keeps FFmpeg's messages about the damaged clips quiet here too
    }
};

TEST_F(Mattecut, ArgumentAndRecordErrorsGiveTheUsageAndStatus2) {
    const std::string missing = "/nonexistent/clip.mp4";
    const std::vector<std::vector<std::string>> bad = {
        {missing, "0", "1", PERSON},
        {missing, "abc", "1", PERSON, "{}"},
        {missing, " 1", "2", PERSON, "{}"},
        {missing, "0", "2s", PERSON, "{}"},
        {missing, "", "2", PERSON, "{}"},
        {missing, "1", "1", PERSON, "{}"},
        {missing, "2", "1", PERSON, "{}"},
        {missing, "nan", "1", PERSON, "{}"},
        {missing, "0", "nan", PERSON, "{}"},
        {missing, "0", "1", "{}", "{}"},
        {missing, "0", "1", R"({"kind":3})", "{}"},
        {missing, "0", "1", R"({"kind":null})", "{}"},
        {missing, "0", "1", R"({"kind":"point","x":"0.5"})", "{}"},
        {missing, "0", "1", R"({"kind":"point","at":"now"})", "{}"},
        {missing, "0", "1", R"([{"kind":"person"}])", "{}"},
        {missing, "0", "1", "person", "{}"},
        {missing, "0", "1", PERSON, R"({"invert":1})"},
        {missing, "0", "1", PERSON, R"({"feather":"soft"})"},
        {missing, "0", "1", PERSON, R"({"track":[{"x":0.5,"y":0.5}]})"},
        {missing, "0", "1", PERSON, R"({"track":{"t":0,"x":0.5,"y":0.5}})"},
        {missing, "0", "1", PERSON, "[]"},
        {missing, "0", "1", PERSON, std::string(50000, '[') + std::string(50000, ']')},
    };
    for (const auto& args : bad) {
        const ToolResult r = mattecut(args);
        const std::string shown = args.size() > 4 ? args[4].substr(0, 60) : "";
        EXPECT_EQ(r.status, 2) << args[1] << " " << args[2] << " " << args[3] << " " << shown;
        EXPECT_EQ(r.err, USAGE) << args[1] << " " << args[2] << " " << args[3];
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(Mattecut, AcceptedRecordsReachTheVideo) {
    // Valid arguments pass every check, so the missing file is the first thing to fail.
    const std::string missing = "/nonexistent/clip.mp4";
    const std::vector<std::vector<std::string>> good = {
        {missing, "0", "1", PERSON, "{}"},
        {missing, "-1", "0x1p1", PERSON, "{}"},
        {missing, "0", "inf", R"({"kind":"box","x":0.1,"y":0.2,"w":1,"h":2,"colour":"red"})",
         R"({"feather":null,"invert":false,"track":[]})"},
        {missing, "0", "1", R"({"kind":"point","x":null,"at":3})",
         R"({"track":[{"t":1,"x":0.5,"y":0.5,"z":9}]})"},
        {missing, "0", "1", PERSON, "{}", "extra", "arguments"},
    };
    for (const auto& args : good) {
        const ToolResult r = mattecut(args);
        EXPECT_EQ(r.status, 1) << args[3] << " " << args[4];
        EXPECT_EQ(r.err, "no video track\n") << args[3] << " " << args[4];
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(Mattecut, FilesWithoutAVideoTrack) {
    const std::string dir = tv::test::media_dir();
    for (const std::string& path : {std::string("/nonexistent/clip.mp4"), tv::test::text_file(),
                                    tv::test::empty_file(), tv::test::audio_only_file(), dir}) {
        ASSERT_FALSE(path.empty());
        const ToolResult r = mattecut({path, "0", "1", PERSON, "{}"});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.err, "no video track\n") << path;
        EXPECT_TRUE(r.out.empty()) << path;
    }
}

TEST_F(Mattecut, TruncatedFilesEndLikeTheirReader) {
    // The cut mp4 fails mid-stream (its index promises frames the file lacks); the cut MPEG-TS
    // simply ends. Either way the frames read before are written, then the reader's verdict.
    int failed = 0;
    for (const std::string& path : {tv::test::truncated_mp4(), tv::test::truncated_ts()}) {
        ASSERT_FALSE(path.empty());
        const ToolResult r = mattecut({path, "5.5", "100", PERSON, "{}"});
        tv::Result<tv::RangeReaderPtr> reader = tv::open_range(path, 5.5, 100);
        ASSERT_TRUE(reader.ok());
        std::size_t frames = 0;
        std::string error;
        for (;;) {
            const tv::Result<std::optional<tv::FrameView>> next = tv::next_frame(**reader);
            if (!next.ok()) error = next.error().text;
            if (!next.ok() || !*next) break;
            ++frames;
        }
        failed += !error.empty();
        EXPECT_EQ(r.status, error.empty() ? 0 : 1) << path;
        EXPECT_EQ(r.err, "320x240\n" + (error.empty() ? "" : "read failed: " + error + "\n"));
        EXPECT_GT(frames, 0u) << path;
        EXPECT_EQ(pictures(r).size(), frames) << path;
    }
    EXPECT_EQ(failed, 1);
}

TEST_F(Mattecut, ClosedOutputEndsTheRun) {
    // The caller stops reading after the first bytes while frames are still in flight.
    const tv::test::Clip clip = tv::test::square_clip();
    ASSERT_FALSE(clip.path.empty());
    const ToolResult r = run_tool(exe(), {clip.path, "0", "3", PERSON, "{}"}, {}, 1000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "320x240\noutput failed: Broken pipe\n");
}

TEST_F(Mattecut, MissingOrDamagedModelsStopBeforeAnyOutput) {
    const tv::test::Clip clip = tv::test::square_clip();
    ASSERT_FALSE(clip.path.empty());
    const std::string damaged = tv::test::media_dir() + "/damaged-models";
    std::filesystem::create_directories(damaged);
    for (const char* name : {"selfie.onnx", "isnet.onnx"}) {
        std::ofstream(damaged + "/" + name, std::ios::binary) << "ONNX? not really";
    }
    // Real models that load but cannot run on what they are given: the face detector takes a
    // fixed 1x256x256x3 input, so the engine refuses the person and ISNet inputs with its reason.
    const std::string swapped = tv::test::media_dir() + "/swapped-models";
    std::filesystem::create_directories(swapped);
    const std::filesystem::path face_model =
        std::filesystem::path(exe()).parent_path() / "models" / "blazeface.onnx";
    ASSERT_TRUE(std::filesystem::is_regular_file(face_model)) << face_model;
    for (const char* name : {"selfie.onnx", "isnet.onnx"}) {
        std::filesystem::copy_file(face_model, swapped + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    struct Case {
        std::string select;
        std::string models;
        std::string mentions;
        bool says_why;  // the engine's reason follows the mention
    } const cases[] = {
        {PERSON, "/nonexistent/models", "selfie.onnx", false},
        {R"({"kind":"subject"})", "/nonexistent/models", "isnet.onnx", false},
        {R"({"kind":"point","x":0.5,"y":0.5})", "/nonexistent/models", "isnet.onnx", false},
        {PERSON, damaged, "selfie.onnx", false},
        {R"({"kind":"box","x":0,"y":0,"w":1,"h":1})", damaged, "isnet.onnx", false},
        {PERSON, swapped, "cannot run model selfie.onnx: ", true},
        {R"({"kind":"subject"})", swapped, "cannot run model isnet.onnx: ", true},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env = SMALL_ISNET;
        env["TV_MODELS"] = c.models;
        const ToolResult r = mattecut({clip.path, "0", "1", c.select, "{}"}, env);
        EXPECT_EQ(r.status, 1) << c.select << " " << c.models;
        const std::size_t at = r.err.find(c.mentions);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (c.says_why && at != std::string::npos) {
            // The engine's whole reason, folded into the one line: the input it refused and the
            // size it expected (which the engine writes on a line of its own).
            const std::string why = r.err.substr(at + c.mentions.size());
            EXPECT_NE(why.find("input"), std::string::npos) << r.err;
            EXPECT_NE(why.find("Expected: 256"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(r.out.empty());
    }
    // A bad input size setting is refused the same way.
    const ToolResult r =
        mattecut({clip.path, "0", "1", R"({"kind":"subject"})", "{}"}, {{"TV_ISNET_SIZE", "100"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TV_ISNET_SIZE"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());

    // TV_DEBUG adds one line naming the step before the same line as without it.
    const std::string missing = "model selfie.onnx not found in /nonexistent/models";
    const std::string bad_size = "TV_ISNET_SIZE must be a multiple of 64 from 64 to 2048";
    const struct {
        std::string select;
        std::map<std::string, std::string> env;
        std::string err;
    } debug_cases[] = {
        {PERSON, {{"TV_MODELS", "/nonexistent/models"}, {"TV_DEBUG", ""}}, missing + "\n"},
        {PERSON,
         {{"TV_MODELS", "/nonexistent/models"}, {"TV_DEBUG", "1"}},
         "debug: model: " + missing + "\n" + missing + "\n"},
        {R"({"kind":"subject"})",
         {{"TV_ISNET_SIZE", "100"}, {"TV_DEBUG", "1"}},
         "debug: setting: " + bad_size + "\n" + bad_size + "\n"},
    };
    for (const auto& c : debug_cases) {
        const ToolResult d = mattecut({clip.path, "0", "1", c.select, "{}"}, c.env);
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.err, c.err);
        EXPECT_TRUE(d.out.empty());
    }
}

TEST_F(Mattecut, TwoFramesOfAnHdVideo) {
    const tv::test::Clip clip = tv::test::hd_clip();
    ASSERT_FALSE(clip.path.empty());
    // Frames 15 and 16 (0.5 s and 0.533 s); frame 17 at exactly `to` is not processed.
    const double from = 0.5, to = 17.0 / 30;
    const ToolResult r = mattecut({clip.path, "0.5", "0.5666666666666667", PERSON, "{}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "1280x720\n");
    const std::vector<Image> images = pictures(r);
    const std::vector<Frame> frames = reference_frames(clip.path, from, to);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(images.size(), 2u);
    tv::mattecut::MaskHistory history;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(images[i].width, 1280);
        EXPECT_EQ(images[i].height, 720);
        EXPECT_TRUE(same_colour(images[i], frames[i])) << "frame " << i;
        // The alpha is the person mask made from that very frame (and smoothed against the one
        // before), shaped with sigma 0.8.
        const std::vector<std::uint8_t> mask = person_matte(frames[i], tv::Opts{}, history);
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), alpha_of(images[i]).begin<std::uint8_t>()))
            << "frame " << i;
    }
}

TEST_F(Mattecut, FrameCountsFollowTheRange) {
    const tv::test::Clip clip = tv::test::square_clip();  // 30 fps, frames 0..89
    ASSERT_FALSE(clip.path.empty());
    struct Case {
        const char* from;
        const char* to;
        std::size_t frames;
    } const cases[] = {
        {"0.51", "1.0", 14},  // starts between frames 15 and 16, ends exactly at frame 30
        {"2.5", "100", 15},   // frames 75..89: past the end is fine
        {"-5", "0.1", 3},     // a negative start counts as 0
        {"3.5", "9", 0},      // after the end: nothing, not even the size note
        {"0.5", "0.501", 1},  // one frame
    };
    for (const Case& c : cases) {
        const ToolResult r = mattecut({clip.path, c.from, c.to, PERSON, "{}"});
        EXPECT_EQ(r.status, 0) << c.from << ".." << c.to << ": " << r.err;
        EXPECT_EQ(pictures(r).size(), c.frames) << c.from << ".." << c.to;
        EXPECT_EQ(r.err, c.frames == 0 ? "" : "320x240\n") << c.from << ".." << c.to;
        if (c.frames == 0) {
            EXPECT_TRUE(r.out.empty());
        }
    }
}

TEST_F(Mattecut, FlatPictureHasNoSubject) {
    const std::string flat = tv::test::make_clip(
        "flat.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=320x240:r=30:d=0.2", "-c:v",
                     "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(flat.empty());
    struct Case {
        std::string select;
        bool invert;
    } const cases[] = {{PERSON, false}, {PERSON, true}, {R"({"kind":"subject"})", false}};
    for (const Case& c : cases) {
        const ToolResult r = mattecut(
            {flat, "0", "0.06", c.select, c.invert ? R"({"invert":true})" : "{}"}, SMALL_ISNET);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Image> images = pictures(r);
        ASSERT_EQ(images.size(), 2u) << c.select;
        for (const Image& img : images) {
            double lo, hi;
            cv::minMaxLoc(alpha_of(img), &lo, &hi);
            const double want = c.invert ? 255 : 0;
            EXPECT_EQ(lo, want) << c.select << (c.invert ? " inverted" : "");
            EXPECT_EQ(hi, want) << c.select << (c.invert ? " inverted" : "");
            EXPECT_EQ(img.px(100, 100)[0], 128);  // colour kept under alpha 0
        }
    }
}

TEST_F(Mattecut, PersonFromAPortrait) {
    struct Case {
        std::string picture;
        cv::Rect person;                   // the centre of the person (face and chest)
        std::vector<cv::Rect> background;  // far from the person
    } const cases[] = {
        {ASTRONAUT, {180, 60, 100, 300}, {{0, 0, 60, 200}, {310, 0, 40, 120}, {470, 0, 42, 220}}},
        {HOPPER, {190, 150, 150, 300}, {{420, 0, 92, 280}, {0, 0, 120, 280}}},
    };
    for (const Case& c : cases) {
        const std::string clip = tv::test::make_clip(
            "portrait.mp4", {"-loop", "1", "-i", c.picture, "-frames:v", "2", "-r", "30", "-c:v",
                             "libx264", "-pix_fmt", "yuv420p"});
        ASSERT_FALSE(clip.empty());
        const ToolResult r = mattecut({clip, "0", "1", PERSON, "{}"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Image> images = pictures(r);
        ASSERT_EQ(images.size(), 2u);
        for (const Image& img : images) {
            EXPECT_GE(opaque_share(img, c.person), 0.8) << c.picture;
            for (const cv::Rect& bg : c.background) {
                EXPECT_LE(opaque_share(img, bg), 0.1) << c.picture << " " << bg;
            }
        }
    }
}

TEST_F(Mattecut, WritesNothingUnderTheUsersHome) {
    // The inference engine's Linux build keeps a telemetry device id and event queue under
    // $XDG_CACHE_HOME or ~/.cache unless told not to; a run of each model must leave both empty.
    // The variables by which the engine itself stands down (CI runners, its own test harness) are
    // removed, and its opt-out is set to "off", so only the tool's own setting can keep them empty.
    const std::string clip =
        tv::test::make_clip("portrait.mp4", {"-loop", "1", "-i", ASTRONAUT, "-frames:v", "2", "-r",
                                             "30", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(clip.empty());
    for (const std::string& select : {PERSON, std::string(R"({"kind":"point","x":0.4,"y":0.3})")}) {
        std::string home = tv::test::media_dir() + "/home-XXXXXX";
        std::string cache = tv::test::media_dir() + "/cache-XXXXXX";
        ASSERT_NE(mkdtemp(home.data()), nullptr);
        ASSERT_NE(mkdtemp(cache.data()), nullptr);
        std::map<std::string, std::string> env = SMALL_ISNET;
        env.insert({{"HOME", home},
                    {"XDG_CACHE_HOME", cache},
                    {"ORT_DISABLE_TELEMETRY", "0"},
                    {"ORT_RUNNING_UNIT_TESTS", ""}});
        for (const char* ci :
             {"CI", "TF_BUILD", "GITHUB_ACTIONS", "GITLAB_CI", "CIRCLECI", "TRAVIS", "JENKINS_URL",
              "CODEBUILD_BUILD_ID", "BUILDKITE", "TEAMCITY_VERSION", "APPVEYOR",
              "BITBUCKET_BUILD_NUMBER", "SYSTEM_TEAMFOUNDATIONCOLLECTIONURI"}) {
            env.insert({ci, ""});
        }
        const ToolResult r = mattecut({clip, "0", "1", select, "{}"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pictures(r).size(), 2u);
        for (const std::string& dir : {home, cache}) {
            std::vector<std::string> found;
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
                found.push_back(e.path().string());
            }
            EXPECT_TRUE(found.empty()) << select << ": " << found.front();
            std::filesystem::remove_all(dir);
        }
    }
}

TEST_F(Mattecut, FrameSizeChangeGivesEachMatteItsFramesSize) {
    const tv::test::Clip clip = tv::test::size_change_clip();
    ASSERT_FALSE(clip.path.empty());
    const ToolResult r = mattecut({clip.path, "0.8", "1.3", PERSON, R"({"invert":true})"});
    const std::vector<Frame> frames = reference_frames(clip.path, 0.8, 1.3);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "320x240\n");
    const std::vector<Image> images = pictures(r);
    ASSERT_EQ(images.size(), frames.size());
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(frames.front().width, 320);
    EXPECT_EQ(frames.back().width, 160);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(same_colour(images[i], frames[i])) << "frame " << i;
    }
}

// Two objects on a plain background: a red disc on the left, a blue block on the right.
const cv::Rect DISC(60, 100, 160, 160);
const cv::Rect BLOCK(420, 90, 140, 180);
std::string two_objects_clip() {
    return tv::test::make_clip_from_frames(
        "two-objects.mp4", {640, 360, 30, 3},
        [](int, std::uint8_t* rgb) {
            cv::Mat m(360, 640, CV_8UC3, rgb);
            m.setTo(cv::Scalar(225, 225, 220));
            cv::ellipse(m, {140, 180}, {80, 80}, 0, 0, 360, cv::Scalar(200, 40, 40), cv::FILLED);
            cv::rectangle(m, BLOCK, cv::Scalar(30, 60, 170), cv::FILLED);
        },
        {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "disc-block-1");
}

// The share of a rectangle's centre (the middle half of each side) that is opaque.
double centre_opaque(const cv::Mat& alpha, cv::Rect r) {
    const cv::Mat a = alpha({r.x + r.width / 4, r.y + r.height / 4, r.width / 2, r.height / 2});
    return static_cast<double>(cv::countNonZero(a > 128)) / a.total();
}
double centre_opaque(const Image& img, cv::Rect r) {
    return centre_opaque(alpha_of(img), r);
}

TEST_F(Mattecut, PointBoxAndTrackChooseTheirObject) {
    const std::string clip = two_objects_clip();
    ASSERT_FALSE(clip.empty());
    struct Case {
        const char* what;
        std::string select;
        std::string opts;
        std::vector<std::pair<double, double>> want;  // per frame: opaque share of disc, block
    } const cases[] = {
        // Mostly over the block, a little over the disc.
        {"box over the block", R"({"kind":"box","x":0.3,"y":0.2,"w":0.6,"h":0.6})", "{}", {{0, 1}}},
        // The track overrides the select's point (on the disc) and follows the frame times:
        // first a point on background at x 0.55, 12 % of the width from the block and 21 % from
        // the disc, then a point on the disc.
        {"track: nearest the block, then on the disc",
         R"({"kind":"point","x":0.22,"y":0.5})",
         R"({"track":[{"t":0,"x":0.55,"y":0.5},{"t":0.0333,"x":0.22,"y":0.5}]})",
         {{0, 1}, {1, 0}}},
    };
    for (const Case& c : cases) {
        const std::string to = c.want.size() == 1 ? "0.02" : "0.05";
        const ToolResult r = mattecut({clip, "0", to, c.select, c.opts}, SMALL_ISNET);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        const std::vector<Image> images = pictures(r);
        ASSERT_EQ(images.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < images.size(); ++i) {
            EXPECT_NEAR(centre_opaque(images[i], DISC), c.want[i].first, 0.05)
                << c.what << ", frame " << i;
            EXPECT_NEAR(centre_opaque(images[i], BLOCK), c.want[i].second, 0.05)
                << c.what << ", frame " << i;
            EXPECT_LT(opaque_share(images[i], {0, 0, 640, 60}), 0.02) << c.what;  // background
        }
    }
}

// A potted plant with its own matte (opencv-doc's alpha-matting example) beside a person (Grace
// Hopper, cut out by her bounding box) on a plain grey wall. On the whole frame the person is
// what stands out; a point or a box on the plant must still give the plant, not the person nor
// only the clothes peg on it.
struct PlantScene {
    std::string clip;
    cv::Mat plant;  // the plant's true alpha at frame size, 0..255
    cv::Rect plant_box, person_box;
};

// Lays the plant (opencv-doc's alpha-matting example, with its matte) over frame (BGR) into
// `box`; returns its true alpha at the frame's size, 0..255. Empty when the media are missing.
cv::Mat lay_plant(cv::Mat& frame, cv::Rect box) {
    const cv::Mat plant = cv::imread(
        "/usr/share/doc/opencv-doc/examples/alphamat/input_images/plant.jpg", cv::IMREAD_COLOR);
    const cv::Mat matte =
        cv::imread("/usr/share/doc/opencv-doc/examples/alphamat/output_mattes/plant_result.png",
                   cv::IMREAD_GRAYSCALE);
    if (plant.empty() || matte.empty()) return {};
    cv::Mat p, a;
    cv::resize(plant, p, box.size(), 0, 0, cv::INTER_AREA);
    cv::resize(matte, a, box.size(), 0, 0, cv::INTER_AREA);
    cv::Mat region = frame(box);
    for (int r = 0; r < region.rows; ++r) {
        for (int k = 0; k < region.cols; ++k) {
            const double al = a.at<std::uint8_t>(r, k) / 255.0;
            cv::Vec3b& d = region.at<cv::Vec3b>(r, k);
            const cv::Vec3b f = p.at<cv::Vec3b>(r, k);
            for (int c = 0; c < 3; ++c)
                d[c] = cv::saturate_cast<std::uint8_t>(al * f[c] + (1 - al) * d[c]);
        }
    }
    cv::Mat truth(frame.size(), CV_8U, cv::Scalar(0));
    a.copyTo(truth(box));
    return truth;
}

std::string clip_of(const cv::Mat& bgr, const std::string& name, const std::string& tag) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return tv::test::make_clip_from_frames(
        name, {rgb.cols, rgb.rows, 30, 2},
        [rgb](int, std::uint8_t* out) { std::memcpy(out, rgb.data, rgb.total() * 3); },
        {"-c:v", "libx264", "-crf", "16", "-pix_fmt", "yuv420p"}, tag);
}

// The plant beside a person (Grace Hopper, cut out by her bounding box) on a plain grey wall. On
// the whole frame the person is what stands out; a point or a box on the plant must still give
// the plant, not the person nor only the clothes peg on it.
PlantScene plant_scene() {
    PlantScene s;
    const cv::Mat person = cv::imread(HOPPER, cv::IMREAD_COLOR);
    if (person.empty()) return s;
    const int w = 960, h = 540;
    s.plant_box = {60, 200, 375, 250};   // the plant scaled by 0.75
    s.person_box = {560, 90, 384, 450};  // the person scaled by 0.75
    cv::Mat frame(h, w, CV_8UC3, cv::Scalar(150, 155, 160));
    cv::Mat q;
    cv::resize(person, q, s.person_box.size(), 0, 0, cv::INTER_AREA);
    q.copyTo(frame(s.person_box));
    s.plant = lay_plant(frame, s.plant_box);
    if (s.plant.empty()) return s;
    s.clip = clip_of(frame, "plant-person.mp4", "plant-person-1");
    return s;
}

double iou(const cv::Mat& alpha, const cv::Mat& truth) {
    const cv::Mat got = alpha >= 128, want = truth >= 128;
    return static_cast<double>(cv::countNonZero(got & want)) /
           std::max(1, cv::countNonZero(got | want));
}

TEST_F(Mattecut, PointAndBoxOnAnOrdinaryObjectBesideAPerson) {
    const PlantScene scene = plant_scene();
    ASSERT_FALSE(scene.clip.empty());
    const double w = 960, h = 540;
    const cv::Rect& b = scene.plant_box;
    // The pot's centre: on the plant, away from the peg.
    const std::string point = R"({"kind":"point","x":)" + std::to_string((b.x + 190) / w) +
                              R"(,"y":)" + std::to_string((b.y + 200) / h) + "}";
    const std::string box = R"({"kind":"box","x":)" + std::to_string(b.x / w) + R"(,"y":)" +
                            std::to_string(b.y / h) + R"(,"w":)" + std::to_string(b.width / w) +
                            R"(,"h":)" + std::to_string(b.height / h) + "}";
    for (const std::string& select : {point, box}) {
        const ToolResult r = mattecut({scene.clip, "0", "0.02", select, R"({"feather":0})"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Image> images = pictures(r);
        ASSERT_EQ(images.size(), 1u) << select;
        EXPECT_GT(iou(alpha_of(images[0]), scene.plant), 0.7) << select;
        EXPECT_LT(opaque_share(images[0], scene.person_box), 0.02) << select;
    }
}

// The plant on the lawn of opencv-doc's pedestrian video: green leaves over grass, which ISNet
// does not see even on the crop around the box (it marks only the pot and the peg, IoU 0.25). The
// colour cut inside the box finds the leaves.
TEST_F(Mattecut, BoxCutsOutAnObjectTheSaliencyMisses) {
    const std::vector<Frame> video =
        reference_frames("/usr/share/doc/opencv-doc/examples/data/vtest.avi", 0, 0.1);
    ASSERT_FALSE(video.empty());
    const Frame& v = video[0];
    const cv::Mat bgra(v.height, v.width, CV_8UC4, const_cast<std::uint8_t*>(v.bgra.data()));
    cv::Mat bgr, frame;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    const int band = v.width * 9 / 16;  // the middle 16:9 band, at 960 x 540
    cv::resize(bgr(cv::Rect(0, (v.height - band) / 2, v.width, band)), frame, {960, 540}, 0, 0,
               cv::INTER_AREA);
    const cv::Rect box(77, 189, 446, 297);
    const cv::Mat truth = lay_plant(frame, box);
    ASSERT_FALSE(truth.empty());
    const std::string clip = clip_of(frame, "plant-lawn.mp4", "plant-lawn-1");
    ASSERT_FALSE(clip.empty());
    const std::string select = R"({"kind":"box","x":)" + std::to_string(box.x / 960.0) +
                               R"(,"y":)" + std::to_string(box.y / 540.0) + R"(,"w":)" +
                               std::to_string(box.width / 960.0) + R"(,"h":)" +
                               std::to_string(box.height / 540.0) + "}";
    const ToolResult r = mattecut({clip, "0", "0.02", select, R"({"feather":0})"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<Image> images = pictures(r);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_GT(iou(alpha_of(images[0]), truth), 0.8);
}

TEST_F(Mattecut, FeatherZeroIsHardTheFeatherSoft) {
    const std::string clip = two_objects_clip();
    ASSERT_FALSE(clip.empty());
    const auto alpha = [&](const std::string& opts) {
        const ToolResult r = mattecut(
            {clip, "0", "0.02", R"({"kind":"subject","x":0.2,"y":0.5})", opts}, SMALL_ISNET);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Image> images = pictures(r);
        return images.size() == 1 ? alpha_of(images[0]) : cv::Mat();
    };
    const cv::Mat hard = alpha(R"({"feather":0})");
    const cv::Mat soft = alpha(R"({"feather":6})");
    ASSERT_FALSE(hard.empty() || soft.empty());
    // "subject" finds both objects (whatever x and y say), with a hard edge: partial coverage only
    // in the band of about two pixels that stretching the 320 x 320 mask over the frame leaves.
    EXPECT_GT(centre_opaque(hard, DISC), 0.95);
    EXPECT_GT(centre_opaque(hard, BLOCK), 0.95);
    const auto partial = [](const cv::Mat& m) { return cv::countNonZero((m > 16) & (m < 240)); };
    const int edge_pixels = 2 * (160 + 160) + 2 * (140 + 180);  // about the two outlines' length
    EXPECT_LT(partial(hard), 3 * edge_pixels);
    // On a 640 x 360 frame sigma = 6 x 360 / 1080 = 2: the soft matte is the hard one blurred
    // with that sigma, edge pixels repeated, give or take rounding.
    cv::Mat want;
    cv::GaussianBlur(hard, want, {17, 17}, 2.0, 2.0, cv::BORDER_REPLICATE);
    EXPECT_LE(cv::norm(soft, want, cv::NORM_INF), 2);
    EXPECT_GT(partial(soft), 2 * partial(hard)) << partial(hard);
}

}  // namespace

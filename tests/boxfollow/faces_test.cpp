// Face seeds on real pictures from Debian packages (used in place, turned into short clips with
// the ffmpeg program at test time): a face at the seed time, a face only at a later candidate
// time, a person without a visible face, nobody, the choice among several faces, a missing
// model; and on 1080p frames made from them, faces 24 px tall (also after H.264 at default
// quality), a face beside texture that looks like one, texture alone, and letters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "boxfollow/detectors.h"
#include "common/numbers.h"
#include "models/models.h"
#include "scenes.h"
#include "support/media.h"
#include "tool.h"

using namespace tv::test;

namespace {

const std::string ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const std::string CAT = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";
const std::string HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
const std::string VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

const std::vector<std::string> H264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10"};

// One second of a still picture at 10 frames per second.
std::string still(const std::string& name, const std::string& picture) {
    EXPECT_TRUE(std::filesystem::exists(picture)) << picture;
    std::vector<std::string> args = {
        "-loop", "1",  "-i", picture, "-t",
        "1",     "-r", "10", "-vf",   "scale=trunc(iw/2)*2:trunc(ih/2)*2"};
    args.insert(args.end(), H264.begin(), H264.end());
    return make_clip(name, args);
}

// A 1080p clip of 3 frames at 10 per second showing one picture, at a quality where a 24 px face
// keeps its features (at libx264's default some of them blur away; see bench/boxfollow).
std::string still_1080p(const std::string& name, const cv::Mat& bgr) {
    const RawSpec spec{1920, 1080, 10, 3};
    return make_clip_from_frames(
        name, spec,
        [&](int, std::uint8_t* rgb) {
            cv::Mat out(1080, 1920, CV_8UC3, rgb);
            cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
        },
        {"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", "-g", "10"}, "still-1080p-2");
}

tv::boxfollow::Picture picture_of(const cv::Mat& bgr) {
    tv::boxfollow::Picture p;
    p.bgr = bgr;
    cv::cvtColor(bgr, p.grey, cv::COLOR_BGR2GRAY);
    return p;
}

// The face search on a 1080p frame as the tool runs it: analysed at 960 x 540, tiles on the frame.
tv::Result<std::vector<tv::boxfollow::Box>> search_1080p(tv::boxfollow::Detector& d,
                                                         const cv::Mat& frame) {
    cv::Mat small;
    cv::resize(frame, small, cv::Size(960, 540), 0, 0, cv::INTER_AREA);
    const tv::boxfollow::Picture full = picture_of(frame);
    return tv::boxfollow::find_faces(d, picture_of(small), [&] { return &full; });
}

std::string face_seed(double at, const std::string& extra = "") {
    return R"({"kind":"face","at":)" + tv::number_text(at) + extra + "}";
}

}  // namespace

TEST(Faces, FaceAtTheSeedTime) {
    const std::string clip = still("astronaut.mp4", ASTRONAUT);
    ASSERT_FALSE(clip.empty());
    const ToolResult r = run_boxfollow({clip, "0", "0.9", "0.4", face_seed(0.5)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.out;  // 0.5, 0.9, then 0.1; no note line
    const std::optional<Track> t = parse_track(r.lines[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->t, 0.5);
    // Her face is centred near (0.44, 0.25) of the picture and about a fifth of it wide.
    EXPECT_NEAR(t->x + t->w / 2, 0.44, 0.05);
    EXPECT_NEAR(t->y + t->h / 2, 0.25, 0.05);
    EXPECT_NEAR(t->w, 0.2, 0.08);
}

TEST(Faces, FaceOnlyAtALaterCandidate) {
    // Grey for 0.4 s, then the astronaut: from the seed 0.3 the search tries 0.3 (no face), then
    // 0.5, and both passes start there.
    std::vector<std::string> args = {
        "-f",
        "lavfi",
        "-i",
        "color=c=gray:s=512x512:r=10:d=0.4",
        "-loop",
        "1",
        "-t",
        "0.6",
        "-r",
        "10",
        "-i",
        ASTRONAUT,
        "-filter_complex",
        "[0:v]format=yuv420p[a];[1:v]format=yuv420p,setsar=1[b];[a][b]concat=n=2:v=1[v]",
        "-map",
        "[v]"};
    args.insert(args.end(), H264.begin(), H264.end());
    const std::string clip = make_clip("grey-then-astronaut.mp4", args);
    ASSERT_FALSE(clip.empty());
    const ToolResult r = run_boxfollow({clip, "0", "1", "0.1", face_seed(0.3)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "note face-at 0.5");
    const std::optional<Track> first = parse_track(r.lines[1]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->t, 0.5);
}

TEST(Faces, PersonWithoutAVisibleFace) {
    // Pedestrians seen from above and afar, softened: their faces (about 12 px, which the tiled
    // face search finds on the sharp picture) no longer read as faces, their upper bodies do.
    ASSERT_TRUE(std::filesystem::exists(VTEST));
    std::vector<std::string> args = {"-i", VTEST, "-t", "1", "-an", "-vf", "gblur=sigma=1.5"};
    args.insert(args.end(), H264.begin(), H264.end());
    const std::string clip = make_clip("pedestrians-soft.mp4", args);
    ASSERT_FALSE(clip.empty());
    const ToolResult r =
        run_boxfollow({clip, "0", "0.6", "0.3", face_seed(0.3)}, {{"TV_TRACK_SEARCH", "0.2"}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "note body 0.3");  // written even at the seed time
    const std::optional<Track> t = parse_track(r.lines[1]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->t, 0.3);
    EXPECT_LT(t->w, 0.3);  // one person, not the scene
}

TEST(Faces, NobodyEndsWithStatus3) {
    const std::string clip = still("cat.mp4", CAT);
    ASSERT_FALSE(clip.empty());
    // The default window: all 6 candidates of this 1 s clip, in both phases.
    const ToolResult r = run_boxfollow({clip, "0", "1", "0.1", face_seed(0.5)});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "no face at 0.5\n");
    EXPECT_EQ(r.out, "");
    // A window that is not finite ends with the range too.
    const ToolResult inf = run_boxfollow({clip, "0", "1", "0.1", face_seed(0.123456789)},
                                         {{"TV_TRACK_SEARCH", "inf"}});
    EXPECT_EQ(inf.status, 3);
    EXPECT_EQ(inf.err, "no face at 0.123456789\n");
}

TEST(Faces, IndexChoosesFromTheLeft) {
    // Grace Hopper on the left, the astronaut on the right.
    ASSERT_TRUE(std::filesystem::exists(HOPPER));
    std::vector<std::string> args = {
        "-loop",
        "1",
        "-i",
        HOPPER,
        "-loop",
        "1",
        "-i",
        ASTRONAUT,
        "-t",
        "1",
        "-r",
        "10",
        "-filter_complex",
        "[0:v]scale=436:512,setsar=1[a];[1:v]setsar=1[b];[a][b]hstack=inputs=2"};
    args.insert(args.end(), H264.begin(), H264.end());
    const std::string clip = make_clip("two-faces.mp4", args);
    ASSERT_FALSE(clip.empty());
    struct Row {
        const char* extra;
        bool right;
    };
    const Row rows[] = {{"", false},
                        {R"(,"index":0)", false},
                        {R"(,"index":1)", true},
                        {R"(,"index":7)", true},
                        {R"(,"index":-3)", false}};
    for (const Row& row : rows) {
        const ToolResult r = run_boxfollow({clip, "0.5", "0.5", "0.1", face_seed(0.5, row.extra)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.lines.size(), 1u) << r.out;
        const std::optional<Track> t = parse_track(r.lines[0]);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->x > 0.5, row.right) << row.extra << " " << r.lines[0];
    }
}

TEST(Faces, MissingModelIsAnError) {
    const std::string clip = still("astronaut.mp4", ASTRONAUT);
    ASSERT_FALSE(clip.empty());
    const std::string empty_dir = media_dir() + "/no-models";
    std::filesystem::create_directories(empty_dir);
    const ToolResult r =
        run_boxfollow({clip, "0", "1", "0.5", face_seed(0.5)}, {{"TV_MODELS", empty_dir}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("model blazeface.onnx not found", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Faces, AFailedNetworkRunIsNoDetectionAndItsTextIsKept) {
    // A face model that loads but cannot run on the search's input (the full-range network, which
    // takes 1x3xHxW, under BlazeFace's name): the search finds no face and, on a picture without
    // people, ends as "no face at"; TV_DEBUG adds the engine's own words before that line.
    const std::filesystem::path built = tv::models_dir();
    ASSERT_TRUE(std::filesystem::exists(built / tv::FACE_FULL_MODEL)) << built;
    const std::filesystem::path dir = media_dir() + "/models-face-fails";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(built / tv::FACE_FULL_MODEL, dir / tv::BLAZEFACE_MODEL);
    for (const std::string_view name :
         {tv::FACE_FULL_MODEL, tv::FACE_MESH_MODEL, tv::NANODET_MODEL})
        std::filesystem::create_symlink(built / name, dir / name);
    const std::string clip = still("cat.mp4", CAT);
    ASSERT_FALSE(clip.empty());
    const std::vector<std::string> args = {clip, "0.5", "0.5", "0.1", face_seed(0.5)};

    const ToolResult quiet = run_boxfollow(args, {{"TV_MODELS", dir}, {"TV_DEBUG", ""}});
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, "no face at 0.5\n");
    EXPECT_EQ(quiet.out, "");

    const ToolResult told = run_boxfollow(args, {{"TV_MODELS", dir}, {"TV_DEBUG", "1"}});
    EXPECT_EQ(told.status, 3);
    const std::string start = "debug: model: cannot run model blazeface.onnx: ";
    EXPECT_EQ(told.err.rfind(start, 0), 0u) << told.err;
    const std::size_t end = told.err.find('\n');
    ASSERT_NE(end, std::string::npos) << told.err;
    EXPECT_GT(end, start.size()) << "the engine's text is missing: " << told.err;
    EXPECT_EQ(told.err.substr(end + 1), "no face at 0.5\n");
    EXPECT_EQ(told.out, "");
}

TEST(Faces, SmallFacesOnA1080pFrame) {
    // Faces 24 px tall, 12 px in the analysed picture: only the tiles of the full frame show them.
    // Messi's face, mirrored beside a motorcycle whose headlight looks like a larger face on the
    // tiles, and on a coffee table, where it scores below the whole picture's threshold.
    struct Row {
        int face, background;
    };
    for (const Row row : {Row{7, 2}, Row{3, 3}}) {
        SCOPED_TRACE(testing::Message() << "face " << row.face);
        cv::Rect2d truth;
        const cv::Mat picture = face_picture(row.face, 24, row.background, 1920, 1080,
                                             1000 + static_cast<unsigned>(row.face), truth);
        const std::string clip =
            still_1080p("face24-" + std::to_string(row.face) + ".mp4", picture);
        ASSERT_FALSE(clip.empty());
        const ToolResult r =
            run_boxfollow({clip, "0.1", "0.1", "0.1", face_seed(0.1)}, {{"TV_TRACK_SEARCH", "0"}});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.lines.size(), 1u) << r.out;
        const std::optional<Track> t = parse_track(r.lines[0]);
        ASSERT_TRUE(t) << r.lines[0];
        const cv::Point2d centre((t->x + t->w / 2) * 1920, (t->y + t->h / 2) * 1080);
        EXPECT_TRUE(truth.contains(centre)) << r.lines[0];
        EXPECT_GT(t->h * 1080, 12);
        EXPECT_LT(t->h * 1080, 48);
    }
}

TEST(Faces, FacesOf16PxOnA1080pFrame) {
    // The search itself on 1080p frames as the tool sees them: two faces 16 px tall that the small
    // tiles score 0.47 (under the large tiles' 0.5) and the second look sees well on its wider
    // crops.
    tv::Result<tv::boxfollow::Detector> loaded = tv::boxfollow::load_face_detector();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    for (const int face : {0, 5}) {
        SCOPED_TRACE(testing::Message() << "face " << face);
        cv::Rect2d truth;
        const cv::Mat frame = face_picture(face, 16, face % BACKGROUNDS, 1920, 1080,
                                           1000 + static_cast<unsigned>(face), truth);
        const tv::Result<std::vector<tv::boxfollow::Box>> found = search_1080p(*loaded, frame);
        ASSERT_TRUE(found.ok()) << found.error().text;
        ASSERT_EQ(found->size(), 1u);
        const tv::boxfollow::Box& b = found->front();
        EXPECT_TRUE(truth.contains(cv::Point2d((b.x + b.w / 2) * 1920, (b.y + b.h / 2) * 1080)));
    }
}

TEST(Faces, TilesTellAFaceFromAHeadlight) {
    // The search itself on a 1080p frame as the tool sees it (analysed at 960 x 540, tiles on the
    // frame), with no codec in between: BlazeFace takes the motorcycle's headlight for a face on
    // tiles of every size (0.74 to 0.86); the second look does not, and Messi's face 24 px tall
    // beside it is the one face found.
    tv::Result<tv::boxfollow::Detector> loaded = tv::boxfollow::load_face_detector();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    const auto listed = [](const std::vector<tv::boxfollow::Box>& boxes) {
        std::string text;
        for (const tv::boxfollow::Box& b : boxes)
            text += " at " + std::to_string(b.x * 1920) + ", " + std::to_string(b.y * 1080);
        return text;
    };
    for (const bool with_face : {false, true}) {
        SCOPED_TRACE(with_face ? "with a face" : "without a face");
        cv::Rect2d truth;
        cv::Mat frame;
        if (with_face) {
            frame = face_picture(7, 24, 2, 1920, 1080, 1007, truth);
        } else {
            background(2, 1920, 1080).convertTo(frame, CV_8UC3);
        }
        const tv::Result<std::vector<tv::boxfollow::Box>> search = search_1080p(*loaded, frame);
        ASSERT_TRUE(search.ok()) << search.error().text;
        const std::vector<tv::boxfollow::Box>& found = *search;
        if (!with_face) {
            EXPECT_TRUE(found.empty()) << listed(found);
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << listed(found);
        const tv::boxfollow::Box& b = found[0];
        EXPECT_TRUE(truth.contains(cv::Point2d((b.x + b.w / 2) * 1920, (b.y + b.h / 2) * 1080)));
    }
}

TEST(Faces, A24PxFaceAfterH264AtDefaultQuality) {
    // Faces 24 px tall on the coffee table, through H.264 at libx264's default quality. Messi's:
    // the second look's crops see it only fairly (a mean of about 0.42, under the 0.45 it needs
    // alone), and the face mesh network's flag (about 1.0) makes it a face. The astronaut in grey:
    // BlazeFace scores it 0.40 on the small tiles, too low to be looked at, and 0.50 on a tile
    // that puts its centre on one of the network's anchors.
    tv::Result<tv::boxfollow::Detector> loaded = tv::boxfollow::load_face_detector();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    for (const int face : {3, 8}) {
        SCOPED_TRACE(testing::Message() << "face " << face);
        cv::Rect2d truth;
        const cv::Mat frame =
            face_picture(face, 24, 3, 1920, 1080, 1000 + static_cast<unsigned>(face), truth);
        const tv::boxfollow::Picture decoded =
            through_h264("face24-h264-" + std::to_string(face) + ".mp4", frame);
        ASSERT_FALSE(decoded.bgr.empty());
        const tv::Result<std::vector<tv::boxfollow::Box>> found =
            search_1080p(*loaded, decoded.bgr);
        ASSERT_TRUE(found.ok()) << found.error().text;
        ASSERT_EQ(found->size(), 1u);
        const tv::boxfollow::Box& b = found->front();
        EXPECT_TRUE(truth.contains(cv::Point2d((b.x + b.w / 2) * 1920, (b.y + b.h / 2) * 1080)));
        EXPECT_GT(b.h * 1080, 12);
        EXPECT_LT(b.h * 1080, 48);
    }
}

TEST(Faces, TextureThatTheSecondLookAloneTookForAFace) {
    // Debian's test pictures of things scaled to cover a 1080p frame: a patch on a circuit board
    // after H.264 (tile score 0.52, second look 0.52), a dark patch on the grey box_in_scene
    // picture (0.49 and 0.45) and a printed letter o on a page (0.50 and 0.62, a mean that was a
    // face on its own) pass the second look's mean, but the face mesh network's flag on them is at
    // most 0.2 and BlazeFace's score is not sure either: no face.
    tv::Result<tv::boxfollow::Detector> loaded = tv::boxfollow::load_face_detector();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    const std::string data = "/usr/share/doc/opencv-doc/examples/data/";
    const std::string skimage = "/usr/lib/python3/dist-packages/skimage/data/";
    struct Row {
        std::string path;
        bool h264;
    };
    for (const Row& row : {Row{data + "board.jpg", true}, Row{data + "box_in_scene.png", false},
                           Row{skimage + "page.png", false}}) {
        const std::string name = row.path.substr(row.path.rfind('/') + 1);
        SCOPED_TRACE(name);
        const cv::Mat src = cv::imread(row.path, cv::IMREAD_COLOR);
        ASSERT_FALSE(src.empty());
        const double k = std::max(1920.0 / src.cols, 1080.0 / src.rows);
        cv::Mat big;
        cv::resize(src, big, cv::Size(), k, k, cv::INTER_CUBIC);
        cv::Mat frame = big(cv::Rect((big.cols - 1920) / 2, (big.rows - 1080) / 2, 1920, 1080));
        if (row.h264) {
            frame = through_h264("noface-" + name + ".mp4", frame.clone()).bgr;
            ASSERT_FALSE(frame.empty());
        }
        const tv::Result<std::vector<tv::boxfollow::Box>> found = search_1080p(*loaded, frame);
        ASSERT_TRUE(found.ok()) << found.error().text;
        for (const tv::boxfollow::Box& b : *found)
            ADD_FAILURE() << "a face at " << b.x * 1920 << ", " << b.y * 1080 << ", " << b.h * 1080
                          << " px tall";
    }
}

TEST(Faces, LettersOfASignAreNoFaces) {
    // White letters on a dark sign. The road sign of scenetext02 scaled to cover a 1080p frame
    // (sharp and after H.264): on the small tiles the second look's mean of an "e" or an "n" 45 to
    // 55 px tall is fair (0.40 to 0.46) and the face mesh network's face flag sure (0.94), as on a
    // 24 px face after H.264; and a sign drawn with OpenCV's own font, where a letter 26 px tall
    // passed the same way. Letters are two flat tones, a face is shaded: no face.
    tv::Result<tv::boxfollow::Detector> loaded = tv::boxfollow::load_face_detector();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    const cv::Mat src = cv::imread("/usr/share/doc/opencv-doc/examples/text/scenetext02.jpg");
    ASSERT_FALSE(src.empty());
    cv::Mat big;
    cv::resize(src, big, cv::Size(), 1.5, 1.5, cv::INTER_CUBIC);  // 1920 x 1440
    const cv::Mat road = big(cv::Rect(0, 180, 1920, 1080)).clone();
    cv::Mat drawn(1080, 1920, CV_8UC3, cv::Scalar(45, 60, 20));
    int y = 100;
    for (const double scale : {1.0, 1.3, 1.6, 2.0, 2.4})
        for (const char* line :
             {"Sports Centre Wivenhoe Park Conference ", "Car Parks oeanec Centre "}) {
            y += static_cast<int>(45 * scale);
            cv::putText(drawn, line, cv::Point(40, y), cv::FONT_HERSHEY_DUPLEX, scale,
                        cv::Scalar(235, 240, 240), static_cast<int>(std::lround(2.5 * scale)),
                        cv::LINE_AA);
        }
    cv::GaussianBlur(drawn, drawn, cv::Size(), 1.2);
    struct Row {
        std::string name;
        cv::Mat frame;
    };
    for (const Row& row : {Row{"road sign", road},
                           Row{"road sign after H.264", through_h264("road-sign.mp4", road).bgr},
                           Row{"drawn sign", drawn}}) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.frame.empty());
        const tv::Result<std::vector<tv::boxfollow::Box>> found = search_1080p(*loaded, row.frame);
        ASSERT_TRUE(found.ok()) << found.error().text;
        for (const tv::boxfollow::Box& b : *found)
            ADD_FAILURE() << "a face at " << b.x * 1920 << ", " << b.y * 1080 << ", " << b.h * 1080
                          << " px tall";
    }
}

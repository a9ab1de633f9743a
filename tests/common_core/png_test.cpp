#include "common/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Decoded {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    std::vector<std::string> chunks;  // chunk types in file order
    bool srgb = false;
    std::size_t file_end = 0;  // offset right after IEND
};

// Walks the chunk list by hand (the stream format callers rely on), then decodes with libpng.
Decoded decode(const std::vector<std::uint8_t>& png) {
    Decoded d;
    static const std::uint8_t SIG[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    EXPECT_GE(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), SIG, 8), 0);
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t len =
            (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        d.chunks.push_back(type);
        if (type == "sRGB") d.srgb = len == 1;
        at += 12 + std::size_t{len};
        if (type == "IEND") break;
    }
    d.file_end = at;

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
        ADD_FAILURE() << "libpng: " << img.message;
        return d;
    }
    EXPECT_EQ(img.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
    EXPECT_EQ(img.format & PNG_FORMAT_FLAG_LINEAR, 0u);  // 8 bits per channel
    img.format = PNG_FORMAT_RGBA;
    d.w = static_cast<int>(img.width);
    d.h = static_cast<int>(img.height);
    d.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr))
        ADD_FAILURE() << "libpng: " << img.message;
    png_image_free(&img);
    return d;
}

enum class Fill { Random, Flat, Matte, Runs, Striped };

std::vector<std::uint8_t> make_bgra(int w, int h, Fill fill, unsigned seed) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            switch (fill) {
                case Fill::Random:
                    for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(rng());
                    break;
                case Fill::Runs:
                    // Mostly copies of the left or upper pixel: zero residuals in runs of
                    // every length, across the match length limits.
                    if (x > 0 && rng() % 64) {
                        std::memcpy(p, p - 4, 4);
                        if (rng() % 8 == 0)
                            p[rng() % 4] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                    } else if (y > 0 && rng() % 4) {
                        std::memcpy(p, p - std::size_t(w) * 4, 4);
                    } else {
                        for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(rng());
                    }
                    break;
                case Fill::Flat:
                    p[0] = 10, p[1] = 200, p[2] = 30, p[3] = 0;
                    break;
                case Fill::Striped:
                    // Every fourth row flat, random bytes between: a code learnt from a sample of
                    // the rows sees hardly any of the symbols the others need.
                    for (int c = 0; c < 4; ++c)
                        p[c] = y % 4 == 0 ? 7 : static_cast<std::uint8_t>(rng());
                    break;
                case Fill::Matte: {
                    // Smooth colours, noise, and a soft disc as alpha with colour kept under 0.
                    p[0] = static_cast<std::uint8_t>(x * 255 / w);
                    p[1] = static_cast<std::uint8_t>(y * 255 / h + (rng() & 7));
                    p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
                    const double dx = x - w / 2.0, dy = y - h / 2.0, r = 0.3 * std::min(w, h);
                    const double a = (r - std::sqrt(dx * dx + dy * dy)) * 32 + 128;
                    p[3] = static_cast<std::uint8_t>(std::clamp(a, 0.0, 255.0));
                    break;
                }
            }
        }
    return px;
}

// Decoding gives back every pixel's red, green, blue and straight alpha exactly.
TEST(EncodePng, RoundTripsThroughLibpng) {
    struct Case {
        int w, h;
        Fill fill;
    };
    const Case cases[] = {
        {1, 1, Fill::Random},
        {3, 1, Fill::Random},
        {1, 5, Fill::Random},
        {17, 9, Fill::Random},
        {33, 2, Fill::Flat},
        {255, 31, Fill::Random},
        {641, 361, Fill::Matte},
        {1920, 8, Fill::Random},
        {64, 64, Fill::Flat},
        {2, 3, Fill::Runs},
        {131, 67, Fill::Runs},
        {1000, 40, Fill::Runs},
        {3000, 2, Fill::Flat},
        {1920, 64, Fill::Striped},
        {257, 33, Fill::Striped},
        // Working memory over what an encoder keeps between calls: given back after each call,
        // and the second file must come out the same from fresh memory.
        {2400, 1800, Fill::Matte},
        {2400, 1800, Fill::Matte},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto bgra = make_bgra(c.w, c.h, c.fill, seed++);
        std::vector<std::uint8_t> png{1, 2, 3};
        ASSERT_TRUE(tv::encode_png_bgra(bgra.data(), c.w, c.h, png).ok());
        const Decoded d = decode(png);
        ASSERT_EQ(d.w, c.w);
        ASSERT_EQ(d.h, c.h);
        EXPECT_TRUE(d.srgb);
        ASSERT_FALSE(d.chunks.empty());
        EXPECT_EQ(d.chunks.front(), "IHDR");
        EXPECT_EQ(d.chunks.back(), "IEND");
        EXPECT_EQ(d.file_end, png.size()) << "bytes after IEND";
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < bgra.size(); i += 4)
            wrong += d.rgba[i] != bgra[i + 2] || d.rgba[i + 1] != bgra[i + 1] ||
                     d.rgba[i + 2] != bgra[i] || d.rgba[i + 3] != bgra[i + 3];
        EXPECT_EQ(wrong, 0u);
    }
}

// A matte given as the frame and its mask apart: the file's colour is the frame's (rows padded,
// the frame's own alpha and the padding left out, colour kept under alpha 0) and its alpha the
// mask's.
TEST(EncodePng, ColourFromTheFrameAlphaFromTheMask) {
    for (const int w : {1, 5, 97}) {
        SCOPED_TRACE(w);
        const int h = 3;
        const std::size_t stride = 4 * static_cast<std::size_t>(w) + 64;
        std::vector<std::uint8_t> frame(stride * h, 0xEE);
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h);
        for (int r = 0; r < h; ++r) {
            for (int k = 0; k < w; ++k) {
                std::uint8_t* p = &frame[r * stride + 4 * static_cast<std::size_t>(k)];
                p[0] = static_cast<std::uint8_t>(10 * r + k);  // blue
                p[1] = static_cast<std::uint8_t>(100 + k);     // green
                p[2] = static_cast<std::uint8_t>(200 + r);     // red
                p[3] = 33;                                     // the frame's own alpha
                mask[static_cast<std::size_t>(r * w + k)] =
                    static_cast<std::uint8_t>((r * w + k) * 17 % 256);  // 0 at the first pixel
            }
        }
        std::vector<std::uint8_t> png;
        ASSERT_TRUE(tv::encode_png_bgra(frame.data(), stride, mask.data(), w, h, png).ok());
        const Decoded d = decode(png);
        ASSERT_EQ(d.w, w);
        ASSERT_EQ(d.h, h);
        for (int r = 0; r < h; ++r) {
            for (int k = 0; k < w; ++k) {
                const std::uint8_t* got = &d.rgba[static_cast<std::size_t>((r * w + k) * 4)];
                const std::uint8_t* f = &frame[r * stride + 4 * static_cast<std::size_t>(k)];
                EXPECT_EQ(got[0], f[2]);
                EXPECT_EQ(got[1], f[1]);
                EXPECT_EQ(got[2], f[0]);
                EXPECT_EQ(got[3], mask[static_cast<std::size_t>(r * w + k)]);
            }
        }
        EXPECT_EQ(d.rgba[3], 0);  // colour stays under alpha 0
        EXPECT_EQ(d.rgba[0], 200);
    }
    // Rows shorter than the width are refused.
    std::vector<std::uint8_t> png;
    const std::uint8_t px[16] = {};
    EXPECT_FALSE(tv::encode_png_bgra(px, 12, px, 4, 1, png).ok());
}

TEST(EncodePng, RefusesUnusableSizes) {
    const std::uint8_t px[4] = {};
    const struct {
        const std::uint8_t* bgra;
        int w, h;
    } cases[] = {{px, 0, 1}, {px, 1, 0}, {px, -1, 1}, {nullptr, 1, 1}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> png{1, 2, 3};
        const tv::Status s = tv::encode_png_bgra(c.bgra, c.w, c.h, png);
        ASSERT_FALSE(s.ok()) << c.w << "x" << c.h;
        EXPECT_EQ(s.error().stage, tv::Stage::encode);
        EXPECT_NE(s.error().text, "");
        EXPECT_TRUE(png.empty());
    }
}

}  // namespace

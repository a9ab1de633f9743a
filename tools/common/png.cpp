#include "common/png.h"

#include <spng.h>
#include <cstdlib>
#include <memory>

namespace tv {

namespace {

struct SpngCtxDeleter {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

}  // namespace

bool encode_png_bgra(const std::uint8_t* bgra, int w, int h, std::vector<std::uint8_t>& out) {
    out.clear();
    // PNG allows up to 2^31 - 1 per side; the row filter byte and 4 bytes per pixel must fit too.
    if (!bgra || w <= 0 || h <= 0 || w > (1 << 28) || h > (1 << 28)) return false;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;

    std::unique_ptr<spng_ctx, SpngCtxDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return false;
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(w);
    ihdr.height = static_cast<std::uint32_t>(h);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) ||
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1) ||
        spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB) ||
        spng_set_ihdr(ctx.get(), &ihdr) || spng_set_srgb(ctx.get(), 0) ||
        spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        return false;

    std::vector<std::uint8_t> row(row_bytes);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = bgra + static_cast<std::size_t>(y) * row_bytes;
        for (std::size_t i = 0; i < row_bytes; i += 4) {
            row[i] = src[i + 2];
            row[i + 1] = src[i + 1];
            row[i + 2] = src[i];
            row[i + 3] = src[i + 3];
        }
        const int err = spng_encode_row(ctx.get(), row.data(), row.size());
        if (err != SPNG_OK && err != SPNG_EOI) return false;
    }

    std::size_t len = 0;
    int err = 0;
    std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(ctx.get(), &len, &err),
                                                    &std::free);
    if (!png || err) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(png.get());
    out.assign(bytes, bytes + len);
    return true;
}

}  // namespace tv

// The PNG writer on arbitrary pixels and sizes: libpng must read back exactly what went in.
#include "common/png.h"

#include <png.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: width 1..64 (heights follow from the pixel bytes); the rest: BGRA pixels,
    // repeated with a twist when short so that runs and near-runs both occur.
    const int w = 1 + data[0] % 64;
    const std::size_t px_bytes = size - 1;
    const int h = 1 + static_cast<int>(px_bytes / (std::size_t(w) * 4)) + data[1] % 3;
    std::vector<std::uint8_t> bgra(std::size_t(w) * std::size_t(h) * 4);
    for (std::size_t i = 0; i < bgra.size(); ++i)
        bgra[i] = static_cast<std::uint8_t>(data[1 + i % px_bytes] + i / px_bytes);

    std::vector<std::uint8_t> png;
    if (!tv::encode_png_bgra(bgra.data(), w, h, png).ok()) std::abort();

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) std::abort();
    if (int(img.width) != w || int(img.height) != h) std::abort();
    img.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, back.data(), 0, nullptr)) std::abort();
    png_image_free(&img);
    if (back != bgra) std::abort();
    return 0;
}

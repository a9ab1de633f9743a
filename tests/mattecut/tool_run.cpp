/*
 * Runs the tool through the shared process helper and splits a stream of PNG files written back to
 * back. decode_png_stream walks each file's chunks by their big-endian lengths up to IEND, then
 * passes exactly that file's bytes to decode_one, which uses libpng's simplified API to give RGBA.
 * Any failure on the way makes the whole result nullopt.
 */
#include "tool_run.h"

#include <png.h>

#include <cstring>

#include "support/process.h"

namespace mattecut_test {

ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, std::size_t read_at_most) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    tv::test::EnvChanges changes;
    for (const auto& [k, v] : env) {
        // An empty value becomes nullopt, which removes the variable instead of setting it to an
        // empty string.
        if (v.empty())
            changes[k] = std::nullopt;
        else
            changes[k] = v;
    }
    tv::test::ProgramRun run = tv::test::run_program(argv, "", changes, read_at_most);
    return {run.status, std::move(run.out), std::move(run.err)};
}

namespace {

constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::optional<Image> decode_one(const unsigned char* data, std::size_t size) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data, size)) return std::nullopt;
    // Set before PNG_IMAGE_SIZE, which sizes the buffer from the format: 4 bytes per pixel.
    img.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 asks for packed rows of width x 4 bytes.
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::vector<Image>> decode_png_stream(const std::string& stream) {
    std::vector<Image> images;
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    const std::size_t n = stream.size();
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t start = pos;
        // The next file must start right where the previous one ended, so bytes before, between or
        // after the files fail here.
        if (n - pos < 8 || std::memcmp(p + pos, SIGNATURE, 8) != 0) return std::nullopt;
        pos += 8;
        bool ended = false;
        while (!ended) {
            // A chunk is 4 length bytes, 4 type bytes, the data and 4 CRC bytes, so it takes 12 +
            // len bytes; an IEND with len 0 takes 12.
            if (n - pos < 12) return std::nullopt;
            const std::uint32_t len = be32(p + pos);
            // Compared as len > n - pos - 12 so no sum can overflow; the check above keeps n - pos
            // - 12 from wrapping.
            if (len > n - pos - 12) return std::nullopt;
            ended = std::memcmp(p + pos + 4, "IEND", 4) == 0;
            pos += 12 + len;
        }
        std::optional<Image> img = decode_one(p + start, pos - start);
        if (!img) return std::nullopt;
        images.push_back(std::move(*img));
    }
    return images;
}

}  // namespace mattecut_test

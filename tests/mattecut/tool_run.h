// Test helpers: run the mattecut binary and split its PNG stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mattecut_test {

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the program with args (argv[0] is added), the current environment with env laid over it
// (an empty value removes the variable), and standard input closed. Once read_at_most bytes of
// standard output have arrived, the reading end is closed, as a caller that stops early does.
ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    std::size_t read_at_most = std::string::npos);

// One decoded PNG: 8-bit RGBA, rows of exactly 4 x width bytes.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* px(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// Splits a stream of PNG files written back to back by walking their chunks (each file ends right
// after its IEND chunk) and decodes each with libpng. nullopt when the stream holds anything else:
// a bad signature, a cut chunk, bytes before, between or after the files, a file libpng rejects.
std::optional<std::vector<Image>> decode_png_stream(const std::string& stream);

}  // namespace mattecut_test

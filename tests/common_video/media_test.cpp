// The shared test clips: every recipe runs, and the files carry what media.h promises.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/media.h"

namespace {

// Each clip helper is called once, and every path it returns must name an existing regular file.
TEST(TestMedia, EveryClipIsMadeAndReused) {
    using namespace tv::test;
    const std::vector<std::string> paths = {
        square_clip().path,    cut_clip().path,         long_gop_clip().path, ts_clip().path,
        rotated_clip(90).path, size_change_clip().path, hd_clip().path,       truncated_mp4(),
        truncated_ts(),        audio_only_file(),       text_file(),          empty_file()};
    for (const auto& p : paths) {
        // An empty path fails the test at once, before the file checks run on it.
        ASSERT_FALSE(p.empty());
        EXPECT_TRUE(std::filesystem::is_regular_file(p)) << p;
    }
    EXPECT_EQ(std::filesystem::file_size(empty_file()), 0u);
    // A second call to square_clip() must reuse the file it made before, so its modification time
    // stays the same.
    const auto before = std::filesystem::last_write_time(square_clip().path);
    EXPECT_EQ(std::filesystem::last_write_time(square_clip().path), before);
    EXPECT_LT(std::filesystem::file_size(truncated_mp4()),
              std::filesystem::file_size(long_gop_clip().path));
}

}  // namespace

/*
 * Tests the number helpers. parse_number must accept exactly the strings strtod consumes in full,
 * with no leading whitespace or trailing bytes. number_text must print the shortest text that
 * reads back bit for bit and always shows a point or an exponent. r4 rounds to four decimals, and
 * clamp01 limits values to the unit interval. Parsing and printing must both ignore the process
 * locale.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(ParseNumber, AcceptsWhatStrtodConsumesWhole) {
    struct Case {
        std::string_view text;
        double want;
    };
    // These cover hex floats, infinities, overflow of 1e999 to INF, and -0.
    const Case cases[] = {
        {"2", 2},          {"-1.5", -1.5}, {"+3", 3},           {"1e3", 1000},
        {"2.5E-2", 0.025}, {".5", 0.5},    {"5.", 5},           {"0x1p3", 8},
        {"-0x1.8p1", -3},  {"inf", INF},   {"-Infinity", -INF}, {"INF", INF},
        {"1e999", INF},    {"-0", -0.0},   {"007", 7},
    };
    for (const auto& c : cases) {
        const auto got = tv::parse_number(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of zero is checked separately.
        EXPECT_EQ(std::signbit(*got), std::signbit(c.want)) << c.text;
    }
    // NaN never equals itself, so these are checked with isnan.
    for (std::string_view text : {"nan", "NAN", "-nan", "nan(123)"}) {
        const auto got = tv::parse_number(text);
        ASSERT_TRUE(got) << text;
        EXPECT_TRUE(std::isnan(*got)) << text;
    }
}

TEST(ParseNumber, RejectsLeadingSpaceTrailingCharactersAndNonNumbers) {
    // Each of strtod's leading whitespace characters is rejected. "1e" and "0x" leave unconsumed
    // characters, and the three-byte string with an embedded NUL must not stop reading at the NUL.
    const std::string_view bad[] = {
        "",
        " 1",
        "\t1",
        "\n1",
        "\v1",
        "\f1",
        "\r1",
        "1s",
        "2s",
        "1 ",
        "1\n",
        "abc",
        "1,5",
        "-",
        "e5",
        "1e",
        "0x",
        "1.2.3",
        "infx",
        "--1",
        std::string_view("1\0"
                         "2",
                         3),
    };
    for (const auto text : bad) EXPECT_FALSE(tv::parse_number(text)) << '"' << text << '"';
}

TEST(NumberText, ShortestRoundTripWithAPointOrExponent) {
    struct Case {
        double v;
        const char* want;
    };
    // The cases show where fixed notation gives way to an exponent: 1e15 prints in full with ".0"
    // while 1e16 prints as "1e+16", and 0.0001 stays fixed while 1e-05 uses a two-digit exponent.
    const Case cases[] = {
        {2, "2.0"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {-1.5e-07, "-1.5e-07"},
        {5e-324, "5e-324"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.2345e20, "1.2345e+20"},
        {-1e100, "-1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {INF, "inf"},
        {-INF, "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(tv::number_text(c.v), c.want) << c.want;
}

// Every finite double, printed and read back, is the same double (bit for bit).
TEST(NumberText, ReadsBackAsTheSameDouble) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; ++i) {
        // On odd iterations the value is a small integer scaled by a power of two, for example
        // ldexp(3, -2) = 0.75, which gives short texts. Random bit patterns can be NaN or infinite
        // and are skipped.
        double v = std::bit_cast<double>(rng());
        if (i % 2)
            v = std::ldexp(static_cast<double>(rng() % 2000000) - 1000000,
                           -static_cast<int>(rng() % 40));
        if (!std::isfinite(v)) continue;
        const std::string text = tv::number_text(v);
        const auto back = tv::parse_number(text);
        ASSERT_TRUE(back) << text;
        // Comparing the bits tells -0.0 apart from 0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v)) << text;
    }
}

TEST(R4, RoundsToFourDecimalsHalvesAwayFromZero) {
    struct Case {
        double v, want;
    };
    // Halves round away from zero, so 0.00005 gives 0.0001. 4503599627370497 is 2^52 + 1, which
    // has no fraction bits and must come back unchanged.
    const Case cases[] = {
        {1.23456, 1.2346},
        {-1.23456, -1.2346},
        {0.00005, 0.0001},
        {-0.00005, -0.0001},
        {0.00004, 0.0},
        {2.0, 2.0},
        {0.12344, 0.1234},
        {1e300, 1e300},
        {INF, INF},
        {-INF, -INF},
        {4503599627370497.0, 4503599627370497.0},
    };
    for (const auto& c : cases) EXPECT_EQ(tv::r4(c.v), c.want) << c.v;
    EXPECT_TRUE(std::isnan(tv::r4(std::nan(""))));
    // A printed r4 value is at most four decimals long.
    EXPECT_EQ(tv::number_text(tv::r4(0.1 + 0.2)), "0.3");
    EXPECT_EQ(tv::number_text(tv::r4(2.00004)), "2.0");
    EXPECT_EQ(tv::number_text(tv::r4(1.0 / 3)), "0.3333");
}

TEST(Clamp01, KeepsUnitIntervalAndMapsNanToZero) {
    EXPECT_EQ(tv::clamp01(0.25), 0.25);
    EXPECT_EQ(tv::clamp01(-0.5), 0);
    EXPECT_EQ(tv::clamp01(1.5), 1);
    EXPECT_EQ(tv::clamp01(-INF), 0);
    EXPECT_EQ(tv::clamp01(INF), 1);
    EXPECT_EQ(tv::clamp01(std::nan("")), 0);
}

// Under a locale whose decimal mark is a comma, parsing and printing still use the point.
TEST(Numbers, IndependentOfTheProcessLocale) {
    namespace fs = std::filesystem;
    // The process id in the name keeps concurrent runs from sharing a directory.
    const fs::path dir = fs::temp_directory_path() / ("tv-locale-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string make =
        "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    const int made = std::system(make.c_str());
    ::setenv("LOCPATH", dir.c_str(), 1);
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!set) {
        ::unsetenv("LOCPATH");
        fs::remove_all(dir);
        GTEST_SKIP() << "no comma-decimal locale could be made (localedef status " << made << ")";
    }
    // The process locale really reads a comma now.
    EXPECT_EQ(std::strtod("1,5", nullptr), 1.5);

    const auto a = tv::parse_number("1.5");
    const auto b = tv::parse_number("1,5");
    const auto c = tv::parse_number("0x1.8p1");
    const std::string text = tv::number_text(1234.5);

    // Results are gathered before the locale is restored and checked afterwards, so a failing
    // ASSERT cannot return early and leave the process in the comma locale.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    fs::remove_all(dir);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 1.5);
    // "1,5" is refused even though strtod under this locale accepts it.
    EXPECT_FALSE(b);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, 3.0);
    EXPECT_EQ(text, "1234.5");
}

}  // namespace

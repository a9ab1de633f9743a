#include "common/numbers.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tv {

namespace {

// A C locale object made once; strtod_l reads through it whatever setlocale says elsewhere.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

bool is_space_kind(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Above this magnitude numbers print in exponent form: from here on a double no longer holds
// every integer, so fixed digits would suggest precision that is not there.
constexpr double LARGE_FROM = 1e16;
constexpr double SMALL_BELOW = 1e-4;

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    if (text.empty() || is_space_kind(text.front())) return std::nullopt;
    // strtod needs a terminated string; an embedded NUL then stops it early and fails the test
    // below, as it should.
    const std::string copy(text);
    const locale_t loc = c_locale();
    if (loc == nullptr) return std::nullopt;
    char* end = nullptr;
    const double v = strtod_l(copy.c_str(), &end, loc);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return v;
}

std::string number_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
    char sci[64];
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    const std::size_t epos = s.find('e');
    const bool neg = s.front() == '-';
    const std::string_view mant = s.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
    int exp = 0;
    std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);

    std::string out = neg ? "-" : "";
    const double mag = std::fabs(v);
    if (mag < SMALL_BELOW || mag >= LARGE_FROM) {
        out += mant;
        out += exp < 0 ? "e-" : "e+";
        const int ae = exp < 0 ? -exp : exp;
        if (ae < 10) out += '0';
        out += std::to_string(ae);
        return out;
    }

    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    const int n = static_cast<int>(digits.size());
    if (exp >= 0) {
        const int whole = exp + 1;
        if (n <= whole) {
            out += digits;
            out.append(static_cast<std::size_t>(whole - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(whole));
            out += '.';
            out.append(digits, static_cast<std::size_t>(whole));
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

double r4(double v) {
    // From 2^52 up every double is a whole number; scaling would only risk overflow to infinity.
    if (!(std::fabs(v) < 4503599627370496.0)) return v;
    return std::round(v * 10000) / 10000;
}

double clamp01(double v) {
    if (!(v >= 0)) return 0;  // negative or not-a-number
    return v > 1 ? 1 : v;
}

}  // namespace tv

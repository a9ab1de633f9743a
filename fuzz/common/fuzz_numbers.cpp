// Number parsing on arbitrary text, and the number text round trip on arbitrary doubles.
#include "common/numbers.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Finite doubles print as text that reads back as the very same double; every text has a digit
// after a point or is in exponent form.
void check_text(double v) {
    const std::string text = tv::number_text(v);
    if (!std::isfinite(v)) return;
    const auto back = tv::parse_number(text);
    check(back.has_value());
    check(std::bit_cast<std::uint64_t>(*back) == std::bit_cast<std::uint64_t>(v));
    check(text.find('.') != std::string::npos || text.find('e') != std::string::npos);
    const double r = tv::r4(v);
    check(std::isfinite(r));
    check(std::fabs(r - v) <= 0.00005 + 1e-15 * std::fabs(v));
    const double c = tv::clamp01(v);
    check(c >= 0 && c <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto v = tv::parse_number(text)) {
        check(!text.empty());
        check(std::string_view(" \t\n\v\f\r").find(text.front()) == std::string_view::npos);
        check_text(*v);
    }
    if (size >= 8) {
        std::uint64_t bits;
        std::memcpy(&bits, data, 8);
        check_text(std::bit_cast<double>(bits));
    }
    check(tv::clamp01(std::nan("")) == 0);
    return 0;
}

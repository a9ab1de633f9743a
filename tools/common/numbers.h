// Number text in and out, exactly as both tools' command lines and outputs need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv {

// A number argument: non-empty, no leading white space (space, \t, \n, \v, \f, \r), and the whole
// text consumed by strtod in the C locale whatever the process locale (signs, exponents, hex
// floats, inf and nan accepted). nullopt otherwise.
std::optional<double> parse_number(std::string_view text);

// The shortest text that reads back as the same double, with at least one digit after the point
// ("2.0", "-0.0"); exponent form below 0.0001 ("1e-05") and for very large magnitudes.
std::string number_text(double v);

// v rounded to four decimals, halves away from zero.
double r4(double v);

// v within [0, 1]; not-a-number becomes 0.
double clamp01(double v);

// Listed times are sums of decimal steps (0.1 + 0.2 is 0.30000000000000004): a time is compared
// with a bound allowing this much, so a list from 0 by 0.1 to 1 ends with 1.
inline constexpr double TIME_EPSILON = 0.000000001;

}  // namespace tv

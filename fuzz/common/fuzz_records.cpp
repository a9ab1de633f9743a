// The three record decoders on arbitrary text: no crash, no sanitizer report, and what they
// accept obeys the records' rules.
#include "common/records.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto s = tv::decode_select(text);
    const auto o = tv::decode_opts(text);
    const auto seed = tv::decode_seed(text);
    // Every record is a JSON object: an accepted text starts with '{' after white space.
    const auto first = text.find_first_not_of(" \t\n\r");
    const bool object_like = first != std::string_view::npos && text[first] == '{';
    if ((s || o || seed) && !object_like) std::abort();
    // Every valid seed is also a valid select: the select's keys are the seed's minus `index`,
    // with `at` optional.
    if (seed && !s) std::abort();
    return 0;
}

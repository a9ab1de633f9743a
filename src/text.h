// Small text helpers shared by the shell's modules: lossy UTF-8, trimming, number parsing,
// percent-encoding and quoting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_space(char c);
std::string_view trim(std::string_view text);

// The first white-space separated word at or after the start of text; empty when there is none.
std::string_view first_word(std::string_view text);

// A decimal unsigned number: an optional leading "+", then at least one digit, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);

// RFC 3986 percent-encoding with only the unreserved characters kept (A-Z a-z 0-9 - . _ ~).
std::string encode_component(std::string_view text);

// text in double quotes with quotes, backslashes and control characters escaped (\r, \n, \t,
// \0, others as \u{hex}). text must be valid UTF-8.
std::string quoted(std::string_view text);

// The first n Unicode scalar values of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

// Replaces every occurrence of secret in text by mask (nothing when secret is empty). Occurrences
// are compared without regard to ASCII case and with "%XX" escapes read as their bytes, so an
// address that spells a hexadecimal token in capitals or escapes some of its digits is caught too.
std::string redact(std::string_view text, std::string_view secret,
                   std::string_view mask = "[token]");

// url with its fragment replaced by fragment (added when it had none).
std::string with_fragment(std::string_view url, std::string_view fragment);

// The system's description of an errno value ("No such file or directory").
std::string describe_errno(int error);

}  // namespace tavlo

/*
 * Byte-level text helpers. lossy_utf8, quoted and cut_chars all step through text with
 * sequence_at, which measures one well-formed UTF-8 sequence or the invalid run to skip; scalar_at
 * decodes a sequence that sequence_at has already measured. The other functions work on ASCII
 * bytes only: a fixed white-space test, bounded decimal parsing, percent-encoding, redaction that
 * ignores case and escapes, fragment replacement and errno descriptions. No function keeps state
 * between calls.
 */
#include "text.h"

#include <cctype>
#include <cstring>

namespace tavlo {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1) to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // The else branch catches lead bytes C0, C1 and F5 to FF, and lone continuation bytes. E0, ED,
    // F0 and F4 narrow the second byte's range, which refuses overlong forms, surrogates and
    // values past U+10FFFF.
    if (in(c, 0xC2, 0xDF)) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (in(c, 0xF1, 0xF3)) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    // k counts the bytes accepted so far, the lead byte included. For E2 82 41, need is 2: 82
    // passes at k=1 and 41 fails at k=2, so bad becomes 2 and 41 is read again as its own
    // character. A lone E2 at the end stops at k=1 with bad set to 1.
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const auto n = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? in(n, lo, hi) : in(n, 0x80, 0xBF);
        if (!ok) break;
    }
    if (k == need + 1) return k;
    bad = k;
    return 0;
}

// Decodes the scalar value of the valid sequence s[i, i+len).
std::uint32_t scalar_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]));
    };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// Each digit is checked against max at once, so v never exceeds max before the next multiply, and
// with the 32- and 16-bit maxima used here it stays far inside 64 bits. Leading zeros are
// accepted. "-1", "" and a lone "+" give nullopt, and "65536" against UINT16_MAX fails at its last
// digit.
std::optional<std::uint64_t> parse_bounded(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t len = sequence_at(bytes, i, bad);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(REPLACEMENT);
            i += bad;
        }
    }
    return out;
}

// Exactly six ASCII bytes count, whatever the locale, so no byte of a multi-byte UTF-8 sequence
// ever matches.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view first_word(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size() && is_space(text[b])) ++b;
    std::size_t e = b;
    while (e < text.size() && !is_space(text[e])) ++e;
    return text.substr(b, e - b);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const auto v = parse_bounded(text, UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    const auto v = parse_bounded(text, UINT16_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::string encode_component(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            // Each byte is escaped on its own, so a two-byte UTF-8 character becomes two escapes
            // and a space becomes "%20".
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(text, i, bad);
        if (len == 0) len = bad;  // not expected for valid input; copied as is
        // bad stays 0 for a valid sequence, so len == bad marks only the invalid case. Giving that
        // case 0xFFFD keeps it out of every escape branch.
        const std::uint32_t cp = len == bad ? 0xFFFD : scalar_at(text, i, len);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    std::string hex;
                    for (std::uint32_t v = cp; v != 0; v >>= 4)
                        hex.insert(hex.begin(), HEX[v & 0xF]);
                    out += "\\u{" + hex + "}";
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string cut_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // Each sequence counts as one, and so does each invalid run. The cut therefore always ends on
    // a sequence boundary; n of 0 gives an empty string.
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        std::size_t bad = 0;
        const std::size_t len = sequence_at(text, i, bad);
        i += len > 0 ? len : bad;
    }
    return std::string(text.substr(0, i));
}

std::string redact(std::string_view text, std::string_view secret, std::string_view mask) {
    if (secret.empty()) return std::string(text);
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    // The end of an occurrence starting at i, or npos. Each character of secret is matched by
    // one character of text or by one "%XX" escape of it.
    const auto match_at = [&](std::size_t i) {
        // The escape is tried before the literal byte; when the escape fails, the '%' itself is
        // compared. For secret "ab" and text "x%41B", match_at(1) reads %41 as 'A' for 'a', then
        // 'B' for 'b', and returns 5.
        for (const char want : secret) {
            if (i + 2 < text.size() && text[i] == '%' && hex(text[i + 1]) && hex(text[i + 2]) &&
                same(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)),
                     want)) {
                i += 3;
            } else if (i < text.size() && same(text[i], want)) {
                i += 1;
            } else {
                return std::string_view::npos;
            }
        }
        return i;
    };
    std::string out;
    std::size_t copied = 0;
    // Scanning resumes at the end of each match, so occurrences are replaced left to right without
    // overlap and the mask is never rescanned. The unmatched run between copied and i is appended
    // in one piece.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t end = match_at(i);
        if (end == std::string_view::npos) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out.append(mask);
        copied = i = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string with_fragment(std::string_view url, std::string_view fragment) {
    // Everything from the first '#' on is dropped, or nothing when find returns npos: "a#b" with
    // "c" gives "a#c". An empty fragment still leaves a trailing '#'.
    return std::string(url.substr(0, url.find('#'))) + "#" + std::string(fragment);
}

std::string describe_errno(int error) {
    // strerrordesc_np is a glibc function that returns the untranslated description. It returns
    // null for an unknown value, which then reads as "error N".
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "error " + std::to_string(error);
}

}  // namespace tavlo

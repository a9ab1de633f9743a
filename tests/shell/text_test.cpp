/*
 * Unit tests for tavlo's string and process helpers, each a table of inputs and expected outputs
 * run through one function: percent-encoding, masking a secret token, UTF-8 repair, quoting,
 * log-line trimming, wait-status text, token making, the check-mode switch, writing to a closed
 * pipe and replacing a URL fragment. The cases pin edge inputs such as empty strings, embedded
 * NULs, cut-off sequences and mixed case. Each assertion prints the failing input beside it, so a
 * changed helper shows exactly which case broke.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boot.h"
#include "check.h"
#include "shell.h"
#include "spawn.h"
#include "text.h"

namespace {

// Only letters, digits and -._~ pass through. Every other byte, including each byte of a multibyte
// character, becomes %XX in upper-case hex, so a space becomes %20.
TEST(Text, EncodeComponentKeepsOnlyUnreserved) {
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a\nb", "a%0Ab"},
        {"a b", "a%20b"},
        {"/#%", "%2F%23%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"(x)+=?&", "%28x%29%2B%3D%3F%26"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tavlo::encode_component(in), out) << in;
}

TEST(Text, RedactMasksTheSecretInEveryForm) {
    const std::string t = "c0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ff";
    std::string upper = t;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A percent-escaped spelling of t: the middle 60 characters stay literal while two escapes
    // stand at each end, and redact must still see the whole token.
    std::string escaped = "%63%30";
    escaped += t.substr(2, 60);
    escaped += "%66%66";
    std::string off = t;
    // One changed leading digit gives a string that must come back unchanged, which shows matching
    // is exact rather than by pattern.
    off[0] = 'a';
    // The cases cover the token inside text, twice back to back, upper case in a query, escaped in
    // a fragment, next to stray percent signs, a near miss, a 63-character prefix and plain text
    // holding a percent sign.
    const std::pair<std::string, std::string> cases[] = {
        {"my token is " + t, "my token is [token]"},
        {t + t, "[token][token]"},
        {"?token=" + upper + "&x=1", "?token=[token]&x=1"},
        {"#token=" + escaped, "#token=[token]"},
        {std::string("%2").append(t).append("%"), "%2[token]%"},
        {off, off},  // one digit off: not the token
        {t.substr(0, 63), t.substr(0, 63)},
        {"100%", "100%"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tavlo::redact(in, t), out) << in;
    // An empty secret masks nothing, so redaction changes no text when there is no token.
    EXPECT_EQ(tavlo::redact("kept " + t, ""), "kept " + t);
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x86\x92\xF0\x9F\x8E\xAC", "\xC3\xA9\xE2\x86\x92\xF0\x9F\x8E\xAC"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xE2\x86", "\xEF\xBF\xBD"},  // a truncated sequence is one replacement
        {"\xE2\x86x", "\xEF\xBF\xBDx"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tavlo::lossy_utf8(in), out);
}

TEST(Text, QuotedEscapesControlsQuotesAndBackslashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"HTTP/1.1\r\n", "\"HTTP/1.1\\r\\n\""},
        {"say \"hi\"\t\\", "\"say \\\"hi\\\"\\t\\\\\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tavlo::quoted(in), out);
}

// Only leading "[tavlo] " prefixes, each with its space, are stripped, and this repeats. A prefix
// in mid-line or one without the trailing space stays.
TEST(Text, LogTextDropsEveryLeadingPrefixAndCutsAt240Characters) {
    EXPECT_EQ(tavlo::log_text("[tavlo] [tavlo] hello"), "hello");
    EXPECT_EQ(tavlo::log_text("note [tavlo] kept"), "note [tavlo] kept");
    EXPECT_EQ(tavlo::log_text("[tavlo]no space"), "[tavlo]no space");
    // 300 two-byte characters: 240 characters (480 bytes) remain.
    std::string long_line;
    for (int i = 0; i < 300; ++i) long_line += "\xC3\xA9";
    const auto cut = tavlo::log_text("[tavlo] " + long_line);
    // A byte size of 480 rather than 240 shows the limit counts characters, not bytes, so the cut
    // never splits a character.
    EXPECT_EQ(cut.size(), 480u);
    EXPECT_EQ(cut, long_line.substr(0, 480));
}

// 1 << 8 puts exit code 1 in the high byte. A bare signal number means death by that signal, and
// 0x80 is the core-dump bit added to it.
TEST(Text, ExitDescriptions) {
    // Wait statuses as the kernel reports them.
    const std::pair<int, std::string> cases[] = {
        {0, "exit status: 0"},
        {1 << 8, "exit status: 1"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGTERM, "signal: 15 (SIGTERM)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(tavlo::exit_description(status), text);
}

// Two fresh tokens must differ. hex_token writes each byte as two lower-case digits with a leading
// zero, so 0x0a gives 0a.
TEST(Text, TokensAre64LowerCaseHexDigitsAndDiffer) {
    const auto a = tavlo::new_token();
    const auto b = tavlo::new_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    const unsigned char bytes[] = {0x0a, 0x00, 0xff, 0x10};
    EXPECT_EQ(tavlo::hex_token(bytes, 4), "0a00ff10");
}

// Only unset, empty, exactly "0" and the lone 0xFF byte turn the check off. Any other text, even
// "false", "00" or " 0", turns it on.
TEST(Text, ModeChoice) {
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"", false},    {"0", false},    {"\xFF", false}, {"1", true},
        {"00", true},     {"true", true}, {"false", true}, {" 0", true},
    };
    for (const auto& [value, check] : cases)
        EXPECT_EQ(tavlo::wants_check(value), check) << (value ? value : "unset");
}

TEST(Text, WriteAllToAClosedPipeReportsEpipeInsteadOfKilling) {
    auto p = tavlo::make_pipe();
    ASSERT_TRUE(p.ok());
    // Closing the read end first means the write hits a pipe with no reader. write_all must return
    // EPIPE rather than let SIGPIPE end the process.
    p.value().read.reset();
    EXPECT_EQ(tavlo::write_all(p.value().write.get(), "token\n"), EPIPE);
}

// An existing fragment is replaced, not added to, so the URL never carries two #.
TEST(Text, WithFragmentReplacesOrAdds) {
    EXPECT_EQ(tavlo::with_fragment("tavlo://localhost/index.html", "error=x"),
              "tavlo://localhost/index.html#error=x");
    EXPECT_EQ(tavlo::with_fragment("tavlo://localhost/index.html#reload=1", "error=x"),
              "tavlo://localhost/index.html#error=x");
}

}  // namespace

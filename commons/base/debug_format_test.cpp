#include "commons/base/debug_format.h"

#include <gtest/gtest.h>

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

TEST(DebugFormat, QuotesAndEscapes) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"plain", "\"plain\""},
             {"a\"b", "\"a\\\"b\""},
             {"C:\\keys\\id", "\"C:\\\\keys\\\\id\""},
             {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
             {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
             {"\x1b[0m", "\"\\u{1b}[0m\""},
             {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
             {"bad\xff", "\"bad\\xff\""},
             {"it's", "\"it's\""},
         }) {
        EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
    }
    EXPECT_EQ(debug_char(U'\''), "'\\''");
    EXPECT_EQ(debug_char(U'é'), "'é'");
}

TEST(DebugFormat, Durations) {
    EXPECT_EQ(debug_duration(10s), "10s");
    EXPECT_EQ(debug_duration(1500ms), "1.5s");
    EXPECT_EQ(debug_duration(250ms), "250ms");
    EXPECT_EQ(debug_duration(12us), "12µs");
    EXPECT_EQ(debug_duration(7ns), "7ns");
    EXPECT_EQ(debug_duration(0ns), "0ns");
    EXPECT_EQ(debug_duration(30min), "1800s");
}

TEST(DebugFormat, Optionals) {
    EXPECT_EQ(debug_optional(std::optional<std::string>{}), "None");
    EXPECT_EQ(debug_optional(std::optional<std::string>{"x"}), "Some(\"x\")");
    EXPECT_EQ(debug_optional(std::optional<int>{3}, [](int v) { return std::to_string(v); }), "Some(3)");
}

TEST(DebugFormat, SanitizeForMessageEscapesAndCuts) {
    EXPECT_EQ(sanitize_for_message("ok\r\nEVIL"), "ok\\r\\nEVIL");
    EXPECT_EQ(sanitize_for_message(std::string("a\0b", 3)), "a\\u{0}b");
    EXPECT_EQ(sanitize_for_message(std::string(10, 'a'), 4), "aaaa…");
    // Never cuts inside a multi-byte character.
    EXPECT_EQ(sanitize_for_message("ab\xc3\xa9", 3), "ab…");
    // DEL and the C1 controls are escaped as the C0 ones are.
    EXPECT_EQ(sanitize_for_message("\x1b[2J\x7f\xc2\x85\xc2\x9b"), "\\u{1b}[2J\\u{7f}\\u{85}\\u{9b}");
    // Each invalid byte is a character of its own: a run of stray
    // continuation bytes is cut after as many as fit, not before all of them.
    EXPECT_EQ(sanitize_for_message(std::string(10, '\x80'), 4), "\\x80\\x80\\x80\\x80…");
    EXPECT_EQ(sanitize_for_message("a\xe2\x80\xae"
                                   "b",
                                   3),
              "a…");
}

// Every character that reorders the text around it is written as its code,
// and the characters beside that range are left as they are.
TEST(DebugFormat, SanitizeForMessageEscapesBidirectionalControls) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    static constexpr Case cases[] = {
        {"a\u202Eb", "a\\u{202e}b"},
        {"\u202A\u202B\u202C\u202D", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"\u200E\u200F\u061C", "\\u{200e}\\u{200f}\\u{61c}"},
        {"\u2010\u202F\u2065\u206A\u200D", "\u2010\u202F\u2065\u206A\u200D"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_for_message(c.text), c.expected) << c.expected;
    EXPECT_EQ(debug_quote("\u202E"), "\"\\u{202e}\"");
}

// A text escaped once (another process's error) reads the same; raw control
// characters in it are escaped all the same.
TEST(DebugFormat, EscapeControlsKeepsEscapesAndEscapesTheRest) {
    EXPECT_EQ(escape_controls("no such key: '\\u{1b}[2J'"), "no such key: '\\u{1b}[2J'");
    EXPECT_EQ(escape_controls("a\\b\x1b\r\u202e\xff"), "a\\b\\u{1b}\\r\\u{202e}\\xff");
    EXPECT_EQ(escape_controls(std::string(10, 'a'), 4), "aaaa…");
    // The bound holds for the escaped text, cut after a whole escape.
    EXPECT_EQ(escape_controls(std::string(10, '\x1b'), 13), "\\u{1b}\\u{1b}…");
    EXPECT_EQ(escape_controls("ab\u202e", 9), "ab…");
    EXPECT_LE(escape_controls(std::string(2048, '\x01'), 2048).size(), 2048u + std::string_view("…").size());
}

}  // namespace
}  // namespace installer_commons::base

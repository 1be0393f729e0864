/*
 * Checks the strict UTF-8 functions against byte strings written as hexadecimal escapes. Decoding
 * is tested one character at a time, validation and lossy decoding on whole texts, and encoding by
 * reading its result back.
 */
#include "commons/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace installer_commons::base {
namespace {

// A failed decode moves at by one byte, so C0 AF gives two empty results and ED A0 80 gives three.
// With "a", é and the emoji, the 12 bytes yield 8 entries.
TEST(DecodeUtf8, RejectsMalformedSequencesOneByteAtATime) {
    const std::string text = "a\xC3\xA9\xC0\xAF\xED\xA0\x80\xF0\x9F\x98\x80";
    std::vector<std::optional<char32_t>> decoded;
    for (std::size_t at = 0; at < text.size();) decoded.push_back(decode_utf8(text, at));
    const std::vector<std::optional<char32_t>> expected = {
        U'a',         U'\u00E9',    std::nullopt, std::nullopt,    // overlong "/"
        std::nullopt, std::nullopt, std::nullopt, U'\U0001F600'};  // surrogate, then an emoji
    EXPECT_EQ(decoded, expected);
}

// F4 8F BF BF and F4 90 80 80 test the upper limit from both sides. After "abcdefg" the byte C3 is
// the eighth, so its high bit stops the eight-byte step and é is decoded from its lead byte.
TEST(IsValidUtf8, AcceptsOnlyStrictUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF", true},  // é, €, U+10FFFF
        {"\x80", false},                                 // stray continuation byte
        {"\xC3", false},                                 // cut off
        {"\xE0\x80\xAF", false},                         // overlong
        {"\xED\xBF\xBF", false},                         // surrogate
        {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xFF", false},
        // ASCII passes eight bytes at a time: faults after and across such runs.
        {"abcdefgh\x80", false},
        {"abcdefgh\xC3", false},
        {"abcdefg\xC3\xA9hijklmnop", true},
        {"0123456789abcdef\xED\xBF\xBF", false},
        {"0123456789abcde\xF0\x9F\x98\x80z", true},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

// The code points take 1, 2, 3, 4 and 4 bytes. Comparing at with the size shows that the decoder
// consumed all that was written.
TEST(AppendUtf8, EncodesEachLengthAndRoundTrips) {
    for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
        std::string out;
        append_utf8(out, c);
        std::size_t at = 0;
        EXPECT_EQ(decode_utf8(out, at), c);
        EXPECT_EQ(at, out.size());
    }
}

TEST(DecodeUtf8Lossy, ReplacesEachBadByte) {
    // The literals are split before b because a hexadecimal escape takes in every hex digit that
    // follows it, b included.
    EXPECT_EQ(decode_utf8_lossy("a\xC0\xAF"
                                "b\xC3\xA9"),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xC3\xA9");
    // E2 announces three bytes but only two are left, so it fails alone, and then 82 fails as a
    // stray continuation byte.
    EXPECT_EQ(decode_utf8_lossy("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
    // Longer texts, whose ASCII runs are read several bytes at a time.
    const std::string ascii = "0123456789abcdefg";
    EXPECT_EQ(decode_utf8_lossy(ascii + "\xFF" + ascii + "\xC3\xA9" + ascii + "\xED\xA0\x80" + ascii + "\xF0\x9F"),
              ascii + "\xEF\xBF\xBD" + ascii + "\xC3\xA9" + ascii + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" + ascii +
                  "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(decode_utf8_lossy(ascii + ascii), ascii + ascii);
}

}  // namespace
}  // namespace installer_commons::base

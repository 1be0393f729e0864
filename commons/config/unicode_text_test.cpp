#include "commons/config/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace installer_commons::config {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceFromBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\n\v\f\rhost\r\n", "host"},
        {"\xC2\x85host\xC2\xA0", "host"},                      // U+0085, U+00A0
        {"\xE1\x9A\x80\xE2\x80\x80host\xE2\x80\x8A", "host"},  // U+1680, U+2000, U+200A
        {"\xE2\x80\xA8\xE2\x80\xA9host\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
         "host"},  // U+2028/9, U+202F, U+205F, U+3000
        {"in ner", "in ner"},
        {"\xE2\x80\x8Bhost", "\xE2\x80\x8Bhost"},  // U+200B is not white space
        {"host\xE2\x80", "host\xE2\x80"},          // a cut-off character stays
        {" \xFF ", "\xFF"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

}  // namespace
}  // namespace installer_commons::config

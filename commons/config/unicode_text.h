#pragma once
// The few Unicode facts the configuration checks need: decoding UTF-8 and the
// White_Space property (the operator's inputs are trimmed and checked by it,
// not by the C locale's notion of a space).

#include <cstddef>
#include <optional>
#include <string_view>

namespace installer_commons::config {

// Decodes the character starting at text[at] and advances `at` past it. An
// invalid or truncated sequence gives nothing and advances by one byte.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace installer_commons::config

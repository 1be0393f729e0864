#pragma once
// The Unicode White_Space property: the operator's inputs are trimmed and
// checked by it, not by the C locale's notion of a space. Decoding is
// commons/base/utf8.h.

#include <string_view>

namespace installer_commons::config {

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace installer_commons::config

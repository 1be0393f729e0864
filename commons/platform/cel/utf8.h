#pragma once
// Strings in the language are sequences of code points, so their size counts
// code points. Validation and encoding are commons/base/utf8.h.

#include <cstddef>
#include <string_view>

namespace installer_commons::platform::cel::detail {

// Code points of valid UTF-8 text.
inline std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
    return count;
}

}  // namespace installer_commons::platform::cel::detail

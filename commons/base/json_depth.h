#pragma once
// How deeply a JSON text nests, counted without parsing it: a reader checks
// this before handing outside text to a recursive parser, so a text nested a
// million levels deep is refused instead of exhausting the stack.

#include <cstddef>
#include <limits>
#include <string_view>

namespace installer_commons::base {

// The deepest nesting of arrays and objects in `text` (brackets inside strings
// do not count); stops counting once past `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace installer_commons::base

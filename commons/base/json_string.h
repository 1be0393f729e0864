#pragma once
// A text as a compact JSON string: short escapes where JSON has them, \u00XX
// for the other control characters, every other byte as it is.

#include <string>
#include <string_view>

namespace installer_commons::base {

void append_json_string(std::string& out, std::string_view text);

}  // namespace installer_commons::base

#pragma once
// Internal to the WSL bridge: reading what a Linux tool printed.

#include <string>
#include <string_view>

namespace installer_commons::remote::wsl::detail {

// The bytes as UTF-8 (each invalid sequence replaced by U+FFFD), without
// leading and trailing white space.
std::string decode_trimmed(std::string_view bytes);

}  // namespace installer_commons::remote::wsl::detail

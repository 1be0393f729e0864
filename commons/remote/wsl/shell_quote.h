#pragma once
// Quoting one word for a POSIX shell command line, so that outside text
// (paths, registry hosts, JSON) reaches the program as exactly one argument.

#include <string>
#include <string_view>

namespace installer_commons::remote::wsl {

// The text between single quotes, each single quote in it written as '\''.
// "it's" becomes 'it'\''s'; the empty text becomes ''.
std::string shell_quote(std::string_view text);

}  // namespace installer_commons::remote::wsl

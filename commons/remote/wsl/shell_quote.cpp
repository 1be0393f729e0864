/*
 * Builds the quoted word in one pass; a quote in the text closes the word, adds an escaped quote
 * and reopens it.
 */
#include "commons/remote/wsl/shell_quote.h"

namespace installer_commons::remote::wsl {

std::string shell_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (char c : text) {
        if (c == '\'') quoted.append("'\\''");
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

}  // namespace installer_commons::remote::wsl

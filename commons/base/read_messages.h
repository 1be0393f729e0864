#pragma once
// The wording of the readers of JSON and YAML (the configuration, the
// catalog, command arguments, servers' replies) for a value of the wrong
// kind. One text, whichever reader refuses: an operator meets it on the page,
// in a dialog and in the log alike, and tests compare it whole.

#include <string>
#include <string_view>

namespace installer_commons::base {

// "invalid type: <found>, expected <expected>": `found` says what the value
// is ("integer `5`", "sequence"), `expected` what the reader wanted
// ("struct Config", "a string").
inline std::string invalid_type_message(std::string_view found, std::string_view expected) {
    std::string text = "invalid type: ";
    text.append(found).append(", expected ").append(expected);
    return text;
}

}  // namespace installer_commons::base

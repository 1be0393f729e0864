#pragma once
// The operator's preferred user-interface languages, as the locale
// environment of this system states them.

#include <string>
#include <vector>

#include "commons/base/environment.h"

namespace installer_commons::base {

// Language tags, most preferred first: the entries of LANGUAGE (separated by
// colons), then LC_ALL, LC_MESSAGES and LANG. A locale name becomes a tag by
// dropping its codeset and modifier and hyphenating it ("de_CH.UTF-8" gives
// "de-CH"). The C and POSIX locales, empty entries and names that do not make
// a tag (letters, digits and hyphens) are skipped; a tag already listed is
// not repeated. Nothing readable gives the empty list.
std::vector<std::string> preferred_ui_languages(const Environment& environment);

}  // namespace installer_commons::base

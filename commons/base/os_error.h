#pragma once
// Operating-system error texts in one form everywhere: the C library's
// description followed by the number ("No such file or directory (os error
// 2)"), so that messages built over them read the same whichever call failed.

#include <string>

#include "commons/base/error.h"

namespace installer_commons::base {

std::string os_error_text(int errnum);

// An error whose message is the text of errnum.
Error os_error(int errnum);

}  // namespace installer_commons::base

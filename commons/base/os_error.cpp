#include "commons/base/os_error.h"

#include <string.h>

namespace installer_commons::base {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace installer_commons::base

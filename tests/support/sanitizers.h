#pragma once

#include "commons/base/sanitizers.h"

namespace installer_tests {

// Whether this program runs under AddressSanitizer, whose stack frames are
// several times a plain build's.
inline constexpr bool address_sanitized = installer_commons::base::address_sanitized;

}  // namespace installer_tests

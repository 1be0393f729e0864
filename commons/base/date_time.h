#pragma once
// Date and time in the RFC 3339 text form, over the system clock's instants
// (nanosecond resolution).

#include <chrono>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace installer_commons::base {

using SystemTime = std::chrono::system_clock::time_point;

// UTC with "Z": "2025-03-14T09:26:53Z", with ".123", ".123456" or
// ".123456789" only when the fraction is not zero: the shortest of the three
// that holds it exactly.
std::string format_rfc3339(SystemTime time);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in either
// case, converted to UTC; fraction digits beyond the ninth are dropped. A
// leap second (:60) is read as the first instant of the next minute.
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace installer_commons::base

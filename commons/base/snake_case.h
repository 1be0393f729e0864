#pragma once
// Snake case of a title ("Validate provisioned VMs" -> validate_provisioned_v_ms),
// the form in which executors inside a sequence name their steps.

#include <string>
#include <string_view>

namespace installer_commons::base {

// Words split at every character that is neither an ASCII letter nor a digit
// (bytes of multi-byte UTF-8 count as letters of no case), between a lower-case
// letter (digits after it included) and a following capital, and before the
// last capital of a run of capitals that is followed by a lower-case letter;
// empty words dropped, ASCII letters lower-cased, words joined by "_".
std::string snake_case(std::string_view text);

}  // namespace installer_commons::base

#pragma once
// HTTP status codes as text: a code with its standard reason phrase.

#include <string>
#include <string_view>

namespace installer_commons::platform::http {

// The registered reason phrase ("Forbidden" for 403); empty for a code with none.
std::string_view reason_phrase(long status);

// "403 Forbidden"; the code alone when it has no registered phrase.
std::string status_text(long status);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace installer_commons::platform::http

#pragma once
// Reply bodies as text and as JSON, within bounds.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace installer_commons::platform::http {

// The body as UTF-8 text: a byte-order mark decides first, then the charset
// of the Content-Type value, else UTF-8. What does not decode becomes U+FFFD;
// a charset the platform does not know reads as UTF-8.
std::string decode_text_body(std::string_view bytes, std::string_view content_type);

// Replies nested deeper than this are refused by parse_json_reply's default.
inline constexpr std::size_t max_json_reply_depth = 64;

// The body as one JSON value. Refused past the nesting bound (the parser
// recurses) and when it is not JSON, with the parser's message escaped.
base::Result<nlohmann::json> parse_json_reply(std::string_view body, std::size_t max_depth = max_json_reply_depth);

}  // namespace installer_commons::platform::http

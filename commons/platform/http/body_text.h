#pragma once
// Reply bodies as text and as JSON, within bounds.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/platform/http/request_limits.h"

namespace installer_commons::platform::http {

// The body as UTF-8 text: a byte-order mark decides first, then the charset
// of the Content-Type value, else UTF-8. What does not decode becomes U+FFFD;
// a charset the platform does not know reads as UTF-8.
std::string decode_text_body(std::string_view bytes, std::string_view content_type);

// Replies nested deeper than this are refused by parse_json_reply's default.
inline constexpr std::size_t max_json_reply_depth = 64;

// Why a reply did not read as JSON.
struct JsonReplyError {
    // The request's time limit or stop ended the reading (`error` is then
    // the request's own): a failure of the request, not of its reply.
    bool request_ended = false;
    base::Error error;

    base::Error to_error() const { return error; }
};

// The body as one JSON value, in time linear in its length. Refused past the
// nesting bound (the values built are walked recursively later), when it is
// not JSON (with the parser's message escaped; anything but whitespace after
// the value, a NUL byte included, is not), and when the request's limits
// end it while it is read; they are looked at every few thousand values.
std::expected<nlohmann::json, JsonReplyError> parse_json_reply(std::string_view body, const RequestLimits& limits = {},
                                                               std::size_t max_depth = max_json_reply_depth);

}  // namespace installer_commons::platform::http

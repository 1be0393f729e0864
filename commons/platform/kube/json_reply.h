#pragma once
// Reading the API server's JSON replies within bounds, and its Status
// objects into error messages.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "commons/base/error.h"
#include "commons/platform/http/request_limits.h"

namespace installer_commons::platform::kube {

// Replies nested deeper than this are refused; the API's own objects stay
// far below it.
inline constexpr std::size_t max_reply_depth = 64;

// Read within that bound and within the request's limits (its time limit
// and stop end the reading with the request's own error).
base::Result<nlohmann::json> parse_json_reply(std::string_view body, const http::RequestLimits& limits = {});

// The error of an HTTP status of 400 or above: the Status object's message
// and reason when the body holds one ("the server answered 403 Forbidden:
// selfsubjectaccessreviews.authorization.k8s.io is forbidden: …"), else the
// status alone. Outside text is escaped and cut. A body whose reading the
// request's limits end is the request's own error.
base::Error api_status_error(long http_status, std::string_view body, const http::RequestLimits& limits = {});

}  // namespace installer_commons::platform::kube

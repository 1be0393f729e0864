/*
 * Parses API server replies as JSON and turns failed HTTP answers into readable errors. Both
 * functions use the same depth-capped parser, but parse_json_reply passes on its failure, while
 * api_status_error treats an unparsable body as one without details.
 */
#include "commons/platform/kube/json_reply.h"

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/platform/http/body_text.h"

namespace installer_commons::platform::kube {

base::Result<nlohmann::json> parse_json_reply(std::string_view body, const http::RequestLimits& limits) {
    auto json = http::parse_json_reply(body, limits, max_reply_depth);
    if (!json) return std::unexpected(std::move(json.error().error));
    return std::move(*json);
}

base::Error api_status_error(long http_status, std::string_view body, const http::RequestLimits& limits) {
    std::string message;
    std::string reason;
    auto json = http::parse_json_reply(body, limits, max_reply_depth);
    // A body that is not JSON still leaves the status to report, so only a failure with
    // request_ended set returns here.
    if (!json && json.error().request_ended) return std::move(json.error().error);
    if (json && json->is_object()) {
        auto text = [&](const char* key) {
            auto found = json->find(key);
            return found != json->end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        message = text("message");
        reason = text("reason");
    }
    // With 403, reason "Forbidden" and message "no access" the result reads "the API server
    // answered 403 Forbidden: no access".
    std::string head = reason.empty() ? fmt::format("the API server answered {}", http_status)
                                      : fmt::format("the API server answered {} {}", http_status,
                                                    base::sanitize_for_message(reason, 64));
    if (message.empty()) return base::Error(head);
    return base::Error(fmt::format("{}: {}", head, base::sanitize_for_message(message, 1024)));
}

}  // namespace installer_commons::platform::kube

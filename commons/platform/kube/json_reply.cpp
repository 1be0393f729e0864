#include "commons/platform/kube/json_reply.h"

#include <fmt/core.h>

#include "commons/base/debug_format.h"

namespace installer_commons::platform::kube {
namespace {

struct TooDeep {};

}  // namespace

base::Result<nlohmann::json> parse_json_reply(std::string_view body) {
    try {
        auto bounded = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (static_cast<std::size_t>(depth) > max_reply_depth) throw TooDeep{};
            return true;
        };
        return nlohmann::json::parse(body.begin(), body.end(), bounded);
    } catch (const TooDeep&) {
        return base::fail(fmt::format("the reply is nested deeper than {} levels", max_reply_depth));
    } catch (const nlohmann::json::exception& error) {
        return base::fail(fmt::format("the reply is not valid JSON: {}", base::sanitize_for_message(error.what())));
    }
}

base::Error api_status_error(long http_status, std::string_view body) {
    std::string message;
    std::string reason;
    if (auto json = parse_json_reply(body); json && json->is_object()) {
        auto text = [&](const char* key) {
            auto found = json->find(key);
            return found != json->end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        message = text("message");
        reason = text("reason");
    }
    std::string head = reason.empty() ? fmt::format("the API server answered {}", http_status)
                                      : fmt::format("the API server answered {} {}", http_status,
                                                    base::sanitize_for_message(reason, 64));
    if (message.empty()) return base::Error(head);
    return base::Error(fmt::format("{}: {}", head, base::sanitize_for_message(message, 1024)));
}

}  // namespace installer_commons::platform::kube

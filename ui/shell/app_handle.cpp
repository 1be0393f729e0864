#include "ui/shell/app_handle.h"

#include <nlohmann/json.hpp>

namespace installer_ui_lib::shell {

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) {
    // Text that is not UTF-8 is replaced rather than failing the event.
    events_.deliver(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

installer_commons::base::Status AppHandle::emit_json_text(std::string_view event, std::string payload_json) {
    // The page receives the text as it stands, so only one whole JSON value
    // may pass.
    if (!nlohmann::json::accept(payload_json))
        return installer_commons::base::fail("the event payload is not one JSON value");
    events_.deliver(std::string(event), std::move(payload_json));
    return {};
}

void AppHandle::listen_to_page(std::string event, PageEventListener listener) {
    installer_commons::base::MutexLock lock(state_mutex_);
    page_listeners_.insert_or_assign(std::move(event), std::move(listener));
}

bool AppHandle::hear_from_page(std::string_view event, const nlohmann::json& payload, std::stop_token page) {
    PageEventListener listener;
    {
        installer_commons::base::MutexLock lock(state_mutex_);
        auto found = page_listeners_.find(event);
        if (found == page_listeners_.end()) return false;
        listener = found->second;
    }
    // Outside the lock: a listener may use the handle.
    listener(payload, std::move(page));
    return true;
}

}  // namespace installer_ui_lib::shell

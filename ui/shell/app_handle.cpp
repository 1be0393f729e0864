#include "ui/shell/app_handle.h"

#include <nlohmann/json.hpp>

namespace installer_ui_lib::shell {

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) {
    // Text that is not UTF-8 is replaced rather than failing the event.
    events_.deliver(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace installer_ui_lib::shell

#include "commons/engine/core/frontend_progress_sink.h"

#include <nlohmann/json.hpp>

#include "commons/base/log.h"

namespace installer_commons::engine {

namespace {
constexpr std::string_view progress_log_target = "installer_ui_lib::progress";
}

std::string progress_payload(const ProgressEvent& event) {
    nlohmann::ordered_json payload;
    payload["id"] = event.id;
    payload["name"] = event.name;
    payload["status"] = to_string(event.status);
    if (event.error) payload["error"] = *event.error;
    if (event.detail) payload["detail"] = *event.detail;
    if (event.weight) payload["weight"] = *event.weight;
    // Texts come from executors and from the machines' output: bytes that are
    // not UTF-8 are replaced rather than failing the event.
    return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void FrontendProgressSink::emit(ProgressEvent event) {
    auto delivered = emitter_->emit(install_progress_event, progress_payload(event));
    if (!delivered)
        base::log::warn(progress_log_target, "Failed to emit `{}` event: {}", install_progress_event,
                        delivered.error().chained_text());
}

}  // namespace installer_commons::engine

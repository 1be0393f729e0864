#pragma once
// The engine's event emitter bound to the application: an event reaches
// every page that listens, in the order the engine sent it.

#include "commons/engine/core/frontend_progress_sink.h"
#include "ui/shell/app_handle.h"

namespace installer_ui_lib {

class AppEventEmitter final : public installer_commons::engine::EventEmitter {
public:
    explicit AppEventEmitter(shell::AppHandle& app) : app_(app) {}
    installer_commons::base::Status emit(std::string_view event, std::string_view payload) override {
        return app_.emit_json_text(event, std::string(payload));
    }

private:
    shell::AppHandle& app_;
};

}  // namespace installer_ui_lib

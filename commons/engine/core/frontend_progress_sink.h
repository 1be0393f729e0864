#pragma once
// The progress sink of an installation started from the front end: every
// progress event becomes one "install-progress" event of the application,
// delivered through a small emitter that the desktop shell binds to its
// window (tests bind a recorder).

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/engine/core/progress.h"

namespace installer_commons::engine {

// Sends a named application event with a JSON payload to every listener.
// Called from any worker thread; it queues the delivery and does not wait for
// the listeners.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual base::Status emit(std::string_view event, std::string_view payload) = 0;
};

inline constexpr std::string_view install_progress_event = "install-progress";

// The event's payload: compact JSON with "id", "name", "status" and, only
// when set, "error", "detail" and "weight", in this order; never a null.
std::string progress_payload(const ProgressEvent& event);

// Translates and forwards; keeps no history. A delivery that fails is logged
// and dropped: the run never fails for its progress display.
class FrontendProgressSink final : public ProgressSink {
public:
    explicit FrontendProgressSink(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}
    void emit(ProgressEvent event) override;

private:
    const std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace installer_commons::engine

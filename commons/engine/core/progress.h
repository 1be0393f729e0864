#pragma once
// Progress records: the steps an executor announces and the events that tell
// the operator how each step is going.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::base {
class Error;
}

namespace installer_commons::engine {

// One progress step as an executor announces it.
struct StepInfo {
    std::string id;
    std::string title;
    // Expected duration in seconds; the front end sizes the step's share of
    // the progress bar by it.
    std::uint64_t weight = 0;

    friend bool operator==(const StepInfo&, const StepInfo&) = default;
};

// The numeric values are part of the wire form.
enum class ProgressStatus : std::uint8_t {
    pending = 0,
    started = 1,
    completed = 2,
    failed = 3,
    // Part of the vocabulary only: a step skipped because its inputs are
    // unchanged is reported completed.
    skipped = 4,
};

// "pending", "started", "completed", "failed", "skipped".
std::string_view to_string(ProgressStatus status);

struct ProgressEvent {
    std::string id;
    std::string name;
    ProgressStatus status = ProgressStatus::pending;
    std::optional<std::string> error{};     // short error text, failed events only
    std::optional<std::string> detail{};    // full report, failed events only
    std::optional<std::uint64_t> weight{};  // pending events of the install command only

    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

// Where progress events go. Held shared, because the run context and whoever
// installed the sink both keep it; called from any worker thread, so
// implementations must be thread-safe. Emitting never fails for the caller: a
// sink that cannot deliver deals with that itself.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void emit(ProgressEvent event) = 0;
};

// The sink every run context starts with.
class NoopProgressSink final : public ProgressSink {
public:
    void emit(ProgressEvent) override {}
};

// Builds an event from borrowed id and title and hands it to the sink.
void emit_progress(ProgressSink& sink, std::string_view id, std::string_view title, ProgressStatus status,
                   std::optional<std::string> error = std::nullopt, std::optional<std::string> detail = std::nullopt,
                   std::optional<std::uint64_t> weight = std::nullopt);

// A failed event for `error`: its short form as the event's error, its report
// form (with the causes) as the detail.
void emit_failure(ProgressSink& sink, std::string_view id, std::string_view title, const base::Error& error);

}  // namespace installer_commons::engine

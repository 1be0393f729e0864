/*
 * Names the status values and builds the events that sinks receive. A failure passes through
 * emit_failure, which renders the error as two texts, and then through emit_progress, which
 * assembles the event and hands it over by value.
 */
#include "commons/engine/core/progress.h"

#include "commons/base/error.h"

namespace installer_commons::engine {

std::string_view to_string(ProgressStatus status) {
    switch (status) {
        case ProgressStatus::pending: return "pending";
        case ProgressStatus::started: return "started";
        case ProgressStatus::completed: return "completed";
        case ProgressStatus::failed: return "failed";
        case ProgressStatus::skipped: return "skipped";
    }
    // Reached only by a value that is no enumerator, such as a cast integer.
    return "unknown";
}

void emit_progress(ProgressSink& sink, std::string_view id, std::string_view title, ProgressStatus status,
                   std::optional<std::string> error, std::optional<std::string> detail,
                   std::optional<std::uint64_t> weight) {
    // The event owns copies of the id and title, so a sink may keep it after the caller's strings
    // are gone.
    sink.emit(ProgressEvent{
        .id = std::string(id),
        .name = std::string(title),
        .status = status,
        .error = std::move(error),
        .detail = std::move(detail),
        .weight = weight,
    });
}

void emit_failure(ProgressSink& sink, std::string_view id, std::string_view title, const base::Error& error) {
    emit_progress(sink, id, title, ProgressStatus::failed, error.short_text(), error.report_text());
}

}  // namespace installer_commons::engine

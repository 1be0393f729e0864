/*
 * Guards one telemetry event and the chart counters with a single mutex; writers append or
 * overwrite fields, and readers receive copies.
 */
#include "commons/engine/telemetry/telemetry_collector.h"

namespace installer_commons::engine::telemetry {

std::string_view to_string(StepOutcome outcome) {
    switch (outcome) {
        case StepOutcome::completed: return "completed";
        case StepOutcome::skipped: return "skipped";
        case StepOutcome::failed: return "failed";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new outcome lacks a case.
    return "";
}

void TelemetryCollector::record_step(StepRecord record) {
    base::MutexLock lock(mutex_);
    event_.steps.push_back(std::move(record));
}

void TelemetryCollector::record_failure(std::string_view id, std::string_view name, std::string_view error_category,
                                        std::optional<std::uint64_t> duration_ms) {
    // Copied before the lock is taken; the event then gets a copy and the step record takes the
    // string itself.
    std::string category(error_category);
    // One lock for both, so that a copy taken meanwhile never shows the
    // failure without its record.
    base::MutexLock lock(mutex_);
    // Each failure overwrites these two fields, while its step record is appended, so earlier
    // failures remain visible in the steps.
    event_.failed_step = std::string(name);
    event_.error_category = category;
    event_.steps.push_back(StepRecord{
        .duration_ms = duration_ms,
        .id = std::string(id),
        .name = std::string(name),
        .error_category = std::move(category),
        .outcome = StepOutcome::failed,
    });
}

void TelemetryCollector::record_chart_deployed(bool release_existed) {
    base::MutexLock lock(mutex_);
    ++charts_.deployed;
    // Raised only together with deployed, so it cannot exceed that count.
    if (release_existed) ++charts_.already_existing;
}

ChartCounters TelemetryCollector::chart_counters() const {
    base::MutexLock lock(mutex_);
    return charts_;
}

void TelemetryCollector::set_deployment_id(std::string deployment_id) {
    base::MutexLock lock(mutex_);
    event_.deployment_id = std::move(deployment_id);
}

TelemetryEvent TelemetryCollector::snapshot() const {
    // The returned copy is made before the lock is released.
    base::MutexLock lock(mutex_);
    return event_;
}

}  // namespace installer_commons::engine::telemetry

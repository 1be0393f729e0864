#pragma once
// The one shared record of what the installer did in this process, kept for
// the data-lake telemetry event. The run loop appends a step record for every
// top-level executor it considers and the failure that ends a run; the
// telemetry command fills in the installation facts and takes a copy to send.
// Nothing is ever removed: the runs of one process accumulate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/mutex.h"

namespace installer_commons::engine::telemetry {

enum class StepOutcome { completed, skipped, failed };

// "completed", "skipped", "failed".
std::string_view to_string(StepOutcome outcome);

// One top-level executor considered by a run.
struct StepRecord {
    // Time spent in the executor's execute; absent when it did not run.
    std::optional<std::uint64_t> duration_ms;
    std::string id;
    std::string name;
    // Failed records only.
    std::optional<std::string> error_category{};
    StepOutcome outcome = StepOutcome::completed;

    friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

// Name and version of one installed module of the catalog.
struct BundleVersion {
    std::string name;
    std::string version;
    friend bool operator==(const BundleVersion&, const BundleVersion&) = default;
};

struct DependencyVersion {
    std::string name;
    std::optional<std::string> version;
    friend bool operator==(const DependencyVersion&, const DependencyVersion&) = default;
};

// The collector's content and the value handed to a telemetry sink.
struct TelemetryEvent {
    std::string installer_version;
    std::string deployment_id;
    std::optional<std::string> install_kind;  // "full_install" or "k8s_installation"
    std::optional<std::string> provider;      // "virtuozzo"
    std::vector<BundleVersion> bundles;
    std::optional<std::string> ssl_option;  // "manual", "http01" or "dns01"
    std::optional<std::uint64_t> vm_count;
    std::optional<std::uint64_t> k8s_cluster_size;
    std::optional<std::string> domain;
    std::vector<StepRecord> steps;  // in recording order
    // The name of the executor whose failure was recorded last, and its category.
    std::optional<std::string> failed_step;
    std::optional<std::string> error_category{};
    // Members no operation of this system fills; they keep their initial value.
    std::optional<std::string> install_mode;
    std::optional<std::string> k8s_version;
    std::vector<DependencyVersion> dependencies;
    std::vector<std::string> validation_errors;

    friend bool operator==(const TelemetryEvent&, const TelemetryEvent&) = default;
};

// Charts deployed by the module deployer in this process. Kept beside the
// event, not in it: the event's wire form has no place for them.
struct ChartCounters {
    std::uint32_t deployed = 0;
    // Of those, the ones whose release already existed (left unchanged or upgraded).
    std::uint32_t already_existing = 0;
    friend bool operator==(const ChartCounters&, const ChartCounters&) = default;
};

// Shared (the installer and its run context hold the same object) and safe to
// use from any thread. Its lock is its own, separate from the installer's, and
// is held only while fields are read or written.
class TelemetryCollector {
public:
    TelemetryCollector() = default;
    TelemetryCollector(const TelemetryCollector&) = delete;
    TelemetryCollector& operator=(const TelemetryCollector&) = delete;

    // Appends the record.
    void record_step(StepRecord record) INSTALLER_EXCLUDES(mutex_);
    // Remembers the failure as the last one (name and the error's category,
    // such as "vm_provisioning") and appends a failed record. Only the
    // category is taken, so telemetry stays independent of the run's errors.
    void record_failure(std::string_view id, std::string_view name, std::string_view error_category,
                        std::optional<std::uint64_t> duration_ms);

    // One chart deployed; `release_existed` when its release was there before.
    void record_chart_deployed(bool release_existed);
    ChartCounters chart_counters() const;

    void set_deployment_id(std::string deployment_id);

    // A copy of the whole record.
    TelemetryEvent snapshot() const;
    // Reads or writes the record under the lock, for the telemetry command's
    // facts; `update` must not wait on anything.
    template <typename F>
    decltype(auto) with_event(F&& update) INSTALLER_EXCLUDES(mutex_) {
        base::MutexLock lock(mutex_);
        return std::forward<F>(update)(event_);
    }

private:
    mutable base::Mutex mutex_;
    TelemetryEvent event_ INSTALLER_GUARDED_BY(mutex_);
    ChartCounters charts_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_commons::engine::telemetry

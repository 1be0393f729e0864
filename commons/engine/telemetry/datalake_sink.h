#pragma once
// Delivery of telemetry events to the data lake: one POST of one record to
// the events path under the telemetry origin, one attempt, a few seconds at
// most, and a log record saying how it went.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/clock.h"
#include "commons/base/uuid.h"
#include "commons/engine/telemetry/telemetry_sink.h"
#include "commons/platform/http/https_client.h"

namespace installer_commons::engine::telemetry {

// Where events go: the origin of `endpoint` (an absolute https URL) under
// the events path.
struct TelemetryDestination {
    std::string endpoint;
    // Trusted in place of the system's store; a test's stand-in authority.
    std::optional<std::string> certificate_authority_pem{};
};

// The telemetry origin the program was built with (the build setting
// DATALAKE_ENDPOINT, which the configure step requires to be an absolute
// https URL).
TelemetryDestination built_in_telemetry_destination();

inline constexpr std::string_view datalake_log_target = "installer_commons::telemetry::datalake";
inline constexpr std::string_view events_path = "/api/data-lake/v2/events";
// A delivery, from connecting to the last byte of the reply.
inline constexpr std::chrono::seconds delivery_time_limit{3};

// The event as the record's data object: one member per field that is set
// (lists only when not empty; installer_version always), keys sorted, every
// value a string (numbers and lists as their compact JSON text).
nlohmann::json event_data(const TelemetryEvent& event);

// "installer.installation_complete", "…_failed", "…_canceled".
std::string_view record_name(InstallerState state);

// The request body: {"records":[record]}, compact, keys in the record's
// order; times in milliseconds since the Unix epoch.
std::string datalake_body(InstallerState state, const TelemetryEvent& event, const base::Uuid& id,
                          base::SystemTime time_triggered, base::SystemTime time_sent);

// The endpoint's scheme, host and port with the events path (its own path,
// query and fragment dropped); why not, when the endpoint cannot take a path.
std::expected<std::string, std::string> events_url_for(std::string_view endpoint);

class DatalakeSink final : public TelemetrySink {
public:
    explicit DatalakeSink(const TelemetryDestination& destination, base::Clock& clock = base::real_clock());

    const std::string& events_url() const { return events_url_; }
    void send(InstallerState state, TelemetryEvent event) override;

private:
    std::string events_url_;
    platform::http::Client client_;
    base::Clock* clock_;
};

// Its events URL.
inline const std::string& to_string(const DatalakeSink& sink) { return sink.events_url(); }

}  // namespace installer_commons::engine::telemetry

/*
 * Joins the two ends of a telemetry report: facts drawn from the configuration and the catalog go
 * into the collector's event, and a sink is chosen to receive such an event.
 */
#include "commons/engine/telemetry/telemetry_report.h"

namespace installer_commons::engine::telemetry {

TelemetryEvent take_telemetry_event(TelemetryCollector& collector, const config::Config& config,
                                    const CatalogLoader& load_catalog) {
    // The facts are gathered in full before the collector is handed on to be changed.
    InstallationFacts facts = installation_facts(config, load_catalog);
    return record_facts(collector, std::move(facts));
}

std::unique_ptr<TelemetrySink> make_telemetry_sink(bool telemetry_enabled, const TelemetryDestination& destination) {
    if (!telemetry_enabled) return std::make_unique<NoopSink>();
    return std::make_unique<DatalakeSink>(destination);
}

}  // namespace installer_commons::engine::telemetry

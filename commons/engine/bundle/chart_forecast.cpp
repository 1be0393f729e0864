/*
 * Lists the cluster's deployed charts on the calling thread while a watchdog thread times the
 * call. The two share a stop source and an atomic flag: the watchdog sets the flag and stops helm
 * once the limit passes, and the caller reads the flag only after joining the watchdog. The
 * context gets the charts last, so each earlier return leaves it without a forecast.
 */
#include "commons/engine/bundle/chart_forecast.h"

#include <atomic>
#include <thread>

#include <fmt/core.h>

#include "commons/base/clock.h"
#include "commons/base/log.h"
#include "commons/engine/cluster/cluster_connection.h"

namespace installer_commons::engine::bundle {

namespace {
constexpr std::string_view forecast_log_target = "installer_commons::installer::installer";

// Whole seconds read as seconds, anything else as milliseconds: 60000 gives "60 seconds", 1500
// gives "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} seconds", duration.count() / 1000);
    return fmt::format("{} milliseconds", duration.count());
}

}  // namespace

void forecast_charts(Context& context, store::StateStore& store, DeployedChartSource& source,
                     std::chrono::milliseconds limit) {
    // Whatever an earlier run of this process found is stale by now.
    context.deployed_charts.reset();

    auto persisted = store.exists();
    if (!persisted || !*persisted) {
        base::log::debug(forecast_log_target, "No previous installation — forecasting every chart as new");
        return;
    }
    if (!context.state.kubernetes_cluster) {
        base::log::debug(forecast_log_target, "No Kubernetes cluster in state yet — forecasting every chart as new");
        return;
    }

    std::stop_source helm_stop;
    std::atomic<bool> overran = false;
    // The lambda captures by reference, so the flag and the stop source are declared before the
    // thread, whose destructor joins it before they go.
    std::jthread watchdog([&](std::stop_token listing_done) {
        if (base::real_clock().sleep_for(limit, listing_done)) {
            overran = true;
            helm_stop.request_stop();
        }
    });
    auto lister = source.for_cluster(context.cluster_connection->for_cluster(*context.state.kubernetes_cluster),
                                     helm_stop.get_token());
    if (!lister) {
        watchdog.request_stop();
        base::log::warn(forecast_log_target, "Could not create a Helm client to list deployed charts: {}",
                        lister.error().chained_text());
        return;
    }
    auto charts = (*lister)->list_deployed_charts();
    watchdog.request_stop();
    // Without the join, a watchdog just waking could still set the flag after it was read below.
    watchdog.join();
    lister->reset();
    // An overrun replaces whatever the listing returned, even a success that came in at the limit.
    if (overran)
        charts = std::unexpected(
            base::Error("Failed to list deployed Helm charts: helm did not answer within " + duration_text(limit)));
    if (!charts) {
        base::log::warn(forecast_log_target, "Could not list the deployed charts ({}) — forecasting every chart as new",
                        charts.error().chained_text());
        return;
    }
    base::log::debug(forecast_log_target, "Forecasting against {} deployed chart(s)", charts->size());
    context.deployed_charts = std::move(*charts);
}

}  // namespace installer_commons::engine::bundle

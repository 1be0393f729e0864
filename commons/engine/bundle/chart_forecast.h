#pragma once
// The chart forecast: before a real run, the releases already deployed on the
// cluster an earlier run recorded, so that the module deployment's duration
// estimate counts those charts as quick upgrades. Best effort: every failure
// is a log record and leaves no forecast, and every chart then counts as new.

#include <chrono>
#include <memory>
#include <stop_token>

#include "commons/base/error.h"
#include "commons/config/settings.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/core/context.h"
#include "commons/engine/helm/deployed_charts.h"
#include "commons/engine/store/state_store.h"

namespace installer_commons::engine::bundle {

// The helm client as the forecast uses it: one listing of one cluster.
class DeployedChartLister {
public:
    virtual ~DeployedChartLister() = default;
    virtual base::Result<helm::DeployedCharts> list_deployed_charts() = 0;
};

// Makes the lister for the cluster of a connection (the run's own, which
// the run's steps go on using). A stop request on `stop` must end a listing
// still going (the helm child killed).
class DeployedChartSource {
public:
    virtual ~DeployedChartSource() = default;
    virtual base::Result<std::unique_ptr<DeployedChartLister>> for_cluster(
        std::shared_ptr<const cluster::ClusterConnection> connection, std::stop_token stop) = 0;
};

// The forecast runs while the installer's lock is held, so every other
// command waits on it: a helm that hangs is stopped after this long.
inline constexpr std::chrono::milliseconds forecast_time_limit = std::chrono::minutes(1);

// Sets the context's deployed_charts from a listing of the cluster of the
// persisted run state, or clears it: no persisted run state (or `store`
// cannot tell), no cluster in it, or a client or a listing that fails or
// overruns `limit`. The listing goes through the run's connection to that
// cluster. The caller holds the installer that owns both.
void forecast_charts(Context& context, store::StateStore& store, DeployedChartSource& source,
                     std::chrono::milliseconds limit = forecast_time_limit);

}  // namespace installer_commons::engine::bundle

#pragma once
// The chart forecast: before a real run, the releases already deployed on the
// cluster an earlier run recorded, so that the module deployment's duration
// estimate counts those charts as quick upgrades. Best effort: every failure
// is a log record and leaves no forecast, and every chart then counts as new.

#include <memory>

#include "commons/base/error.h"
#include "commons/config/settings.h"
#include "commons/engine/deployed_charts.h"

namespace installer_commons::engine {

class Installer;

// The helm client as the forecast uses it: one listing of one cluster.
class DeployedChartLister {
public:
    virtual ~DeployedChartLister() = default;
    virtual base::Result<DeployedCharts> list_deployed_charts() = 0;
};

// Makes the lister for a cluster; released after the listing, and with it
// any temporary kubeconfig file it holds.
class DeployedChartSource {
public:
    virtual ~DeployedChartSource() = default;
    virtual base::Result<std::unique_ptr<DeployedChartLister>> for_cluster(
        const config::KubernetesCluster& cluster) = 0;
};

// Sets the context's deployed_charts from a listing of the cluster of the
// persisted run state, or clears it: no persisted run state (or the store
// cannot tell), no cluster in it, or a client or a listing that fails.
void forecast_charts(Installer& installer, DeployedChartSource& source);

}  // namespace installer_commons::engine

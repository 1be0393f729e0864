#pragma once
// The chart forecast's listing through the helm client, for the cluster of
// the persisted run state: the client uses the kubeconfig of the run's
// connection to that cluster, and a stop request kills the helm child of a
// listing still going.

#include "commons/engine/bundle/chart_forecast.h"

namespace installer_commons::base {
class ProcessRunner;
}

namespace installer_commons::engine::bundle {

class HelmChartSource final : public DeployedChartSource {
public:
    // The real process runner when none is given.
    explicit HelmChartSource(base::ProcessRunner* runner = nullptr) : runner_(runner) {}

    base::Result<std::unique_ptr<DeployedChartLister>> for_cluster(
        std::shared_ptr<const cluster::ClusterConnection> connection, std::stop_token stop) override;

private:
    base::ProcessRunner* runner_;
};

}  // namespace installer_commons::engine::bundle

#pragma once
// The chart forecast's listing through the helm client, for the cluster of
// the persisted run state: the client's kubeconfig is resolved from the
// cluster record (a temporary file when the record holds no file), and a
// stop request kills the helm child of a listing still going.

#include "commons/engine/chart_forecast.h"

namespace installer_commons::base {
class ProcessRunner;
}

namespace installer_commons::engine {

class HelmChartSource final : public DeployedChartSource {
public:
    // The real process runner when none is given.
    explicit HelmChartSource(base::ProcessRunner* runner = nullptr) : runner_(runner) {}

    base::Result<std::unique_ptr<DeployedChartLister>> for_cluster(const config::KubernetesCluster& cluster,
                                                                   std::stop_token stop) override;

private:
    base::ProcessRunner* runner_;
};

}  // namespace installer_commons::engine

/*
 * Connects the chart forecast to the helm client. for_cluster takes the kubeconfig from the
 * connection and builds a client that carries the stop token, and the lister it returns owns that
 * client. Helm's own errors become the general error type at each step.
 */
#include "commons/engine/bundle/helm_chart_source.h"

#include "commons/engine/helm/helm_client.h"

namespace installer_commons::engine::bundle {

namespace {

class HelmChartLister final : public DeployedChartLister {
public:
    explicit HelmChartLister(helm::HelmClient client) : client_(std::move(client)) {}

    base::Result<helm::DeployedCharts> list_deployed_charts() override {
        auto charts = client_.list_deployed_charts();
        if (!charts) return std::unexpected(helm::to_error(charts.error()));
        return std::move(*charts);
    }

private:
    helm::HelmClient client_;
};

}  // namespace

base::Result<std::unique_ptr<DeployedChartLister>> HelmChartSource::for_cluster(
    std::shared_ptr<const cluster::ClusterConnection> connection, std::stop_token stop) {
    auto kubeconfig = connection->kubeconfig();
    if (!kubeconfig) return std::unexpected(kubeconfig.error().to_error());
    // The connection is handed over along with the path and context taken from it, so the client's
    // kubeconfig holds a share of their owner.
    auto client =
        helm::HelmClient::create(helm::HelmKubeconfig{kubeconfig->path, kubeconfig->context, std::move(connection)},
                                 helm::HelmClientOptions{.runner = runner_, .stop = std::move(stop)});
    if (!client) return std::unexpected(helm::to_error(client.error()));
    return std::make_unique<HelmChartLister>(std::move(*client));
}

}  // namespace installer_commons::engine::bundle

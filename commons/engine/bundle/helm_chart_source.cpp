#include "commons/engine/helm_chart_source.h"

#include "commons/engine/bundle/helm_client.h"

namespace installer_commons::engine {

namespace {

class HelmChartLister final : public DeployedChartLister {
public:
    explicit HelmChartLister(bundle::HelmClient client) : client_(std::move(client)) {}

    base::Result<DeployedCharts> list_deployed_charts() override {
        auto charts = client_.list_deployed_charts();
        if (!charts) return std::unexpected(base::Error(charts.error().message()));
        return std::move(*charts);
    }

private:
    bundle::HelmClient client_;
};

}  // namespace

base::Result<std::unique_ptr<DeployedChartLister>> HelmChartSource::for_cluster(
    std::shared_ptr<const kubeconfig::ClusterConnection> connection, std::stop_token stop) {
    auto kubeconfig = connection->kubeconfig();
    if (!kubeconfig) return std::unexpected(kubeconfig.error().to_error());
    auto client =
        bundle::HelmClient::create(bundle::HelmKubeconfig{kubeconfig->path, kubeconfig->context, std::move(connection)},
                                   bundle::HelmClientOptions{.runner = runner_, .stop = std::move(stop)});
    if (!client) return std::unexpected(base::Error(client.error().message()));
    return std::make_unique<HelmChartLister>(std::move(*client));
}

}  // namespace installer_commons::engine

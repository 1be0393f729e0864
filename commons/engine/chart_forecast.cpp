/*
 * Fills the context's deployed_charts from a listing of the cluster in the installer's state, in
 * steps that each return early on failure. The field is cleared first and set only at the end, so
 * an early return leaves it empty.
 */
#include "commons/engine/chart_forecast.h"

#include "commons/base/log.h"
#include "commons/engine/installer.h"

namespace installer_commons::engine {

namespace {
constexpr std::string_view log_target = "installer_commons::installer::installer";
}

void forecast_charts(Installer& installer, DeployedChartSource& source) {
    auto& context = installer.context();
    // Whatever an earlier run of this process found is stale by now.
    context.deployed_charts.reset();

    // A store that fails to answer is treated like one that answers no.
    auto persisted = installer.store()->exists();
    if (!persisted || !*persisted) {
        base::log::debug(log_target, "No previous installation — forecasting every chart as new");
        return;
    }
    // The dereference below relies on this check.
    if (!context.state.kubernetes_cluster) {
        base::log::debug(log_target, "No Kubernetes cluster in state yet — forecasting every chart as new");
        return;
    }
    auto lister = source.for_cluster(*context.state.kubernetes_cluster);
    if (!lister) {
        base::log::warn(log_target, "Could not create a Helm client to list deployed charts: {}",
                        lister.error().chained_text());
        return;
    }
    auto charts = (*lister)->list_deployed_charts();
    // Resets the pointer inside the result, not the result itself, so the client is released
    // before either outcome of the listing is handled.
    lister->reset();
    if (!charts) {
        base::log::warn(log_target, "Could not list the deployed charts ({}) — forecasting every chart as new",
                        charts.error().chained_text());
        return;
    }
    base::log::debug(log_target, "Forecasting against {} deployed chart(s)", charts->size());
    // A listing with no charts is stored too, unlike the early returns, which leave the field
    // cleared.
    context.deployed_charts = std::move(*charts);
}

}  // namespace installer_commons::engine

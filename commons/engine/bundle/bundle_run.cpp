/*
 * Takes the modules a configuration selects from catalog to cluster, one at a time, telling the
 * progress sink how each fares. The catalog is rendered first; providers, shared evaluations and
 * layered values are then built from the rendered copy, and the values of the whole install are
 * checked against a total before deploy_module sees the first module. Two graphs are built: one
 * from the unrendered catalog, only to name the first module early, and one from the rendered
 * catalog, which drives the deployment.
 */
#include "commons/engine/bundle/bundle_run.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commons/engine/catalog/bundle_graph.h"
#include "commons/engine/catalog/catalog_rendering.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/catalog/provider_registry.h"
#include "commons/engine/catalog/transform_evaluation.h"
#include "commons/engine/core/progress.h"

namespace installer_commons::engine::bundle {

base::Status run_bundle(const catalog::Bundle& catalog, Context& context, std::stop_token stop, ClusterWrites& writes) {
    // Comes before any progress event, so a configuration without products ends the run with no
    // step announced.
    if (!context.config.products) return base::fail("No BundleInput in context");
    nlohmann::json product_values = context.config.products->values.get();

    const std::vector<base::Uuid> selected = catalog::selected_bundle_ids(context.run_inputs());
    // Rendering and checking the catalog takes seconds, which are the first
    // module's to show: its step runs from here, and fails with that work.
    // Rendering fills in texts only, so the modules' ids and order hold.
    std::optional<std::pair<std::string, std::string>> first_step;
    // A graph that cannot be built is not an error yet: first_step stays empty, and the build on
    // the rendered catalog below reports the failure.
    if (auto unrendered = catalog::BundleGraph::build(catalog.bundles)) {
        if (const auto order = unrendered->install_order(selected); !order.empty()) {
            first_step.emplace(order.front()->id.to_string(),
                               fmt::format("Installing {}", catalog::catalog_excerpt(order.front()->name)));
            emit_progress(*context.progress, first_step->first, first_step->second, ProgressStatus::started);
        }
    }
    // Closes the step announced above, if there is one; otherwise the error goes back with no
    // event.
    auto failed_early = [&](base::Error error) -> base::Status {
        if (first_step) emit_failure(*context.progress, first_step->first, first_step->second, error);
        return std::unexpected(std::move(error));
    };

    std::optional<std::string> domain;
    if (context.config.settings.global) domain = context.config.settings.global->hostname;
    auto rendered = catalog::render_bundle_catalog(catalog, domain, stop);
    if (!rendered) return failed_early(catalog::to_error(rendered.error()));

    context.secret_providers = catalog::make_secret_providers(*rendered);
    context.value_providers = catalog::make_value_providers(*rendered);
    context.install_evaluations = std::make_shared<catalog::InstallEvaluations>();
    // What the evaluations keep includes Secrets' data: it goes with the step.
    struct DropEvaluations {
        Context& context;
        // Runs on every return below, errors included.
        ~DropEvaluations() { context.install_evaluations.reset(); }
    } drop_evaluations{context};

    // Every chart is given the catalog's values with the configuration's
    // over them: both held once here, under each chart's own.
    nlohmann::json catalog_values = nlohmann::json::object();
    // Moves the values out of the rendered catalog, so they must not be read from it afterwards;
    // the bundles used below are untouched.
    for (auto& [key, value] : rendered->values) catalog_values[key] = std::move(value);
    std::vector<nlohmann::json> shared;
    // Order matters: the later layer wins, so a tier of "catalog" here and "config" in the
    // configuration gives "config".
    shared.push_back(std::move(catalog_values));
    shared.push_back(std::move(product_values));
    catalog::InstallValues values(std::move(shared));

    auto graph = catalog::BundleGraph::build(rendered->bundles);
    if (!graph) return failed_early(base::Error(catalog::to_string(graph.error())));
    // These are plain pointers, so the graph and the rendered catalog have to live until the loop
    // ends.
    const std::vector<const catalog::BundleDeployer*> order = graph->install_order(selected);
    if (auto counted = values.check_total(order, context.value_providers, context.run_inputs(),
                                          *context.install_evaluations, stop);
        !counted)
        return failed_early(std::move(counted.error()));

    for (const catalog::BundleDeployer* entry : order) {
        const std::string id = entry->id.to_string();
        const std::string title = fmt::format("Installing {}", catalog::catalog_excerpt(entry->name));
        if (!first_step || first_step->first != id)
            emit_progress(*context.progress, id, title, ProgressStatus::started);
        // Cleared after the first round, so each later module emits its own started event.
        first_step.reset();
        if (auto deployed = deploy_module(*entry, values, context, writes, stop); !deployed) {
            emit_progress(*context.progress, id, title, ProgressStatus::failed, deployed.error().message(),
                          deployed.error().report_text());
            return deployed;
        }
        emit_progress(*context.progress, id, title, ProgressStatus::completed);
    }
    return {};
}

base::Status run_bundle(const catalog::Bundle& catalog, Context& context, std::stop_token stop) {
    // Lives only for this call; the other overload borrows it by reference, which lets tests pass
    // a fake instead.
    KubernetesClusterWrites writes;
    return run_bundle(catalog, context, std::move(stop), writes);
}

}  // namespace installer_commons::engine::bundle

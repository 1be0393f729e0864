#include "commons/engine/bundle/bundle_run.h"

#include "commons/engine/bundle/chart_secrets.h"
#include "commons/engine/bundle/namespace_label.h"
#include "commons/engine/bundle/operator_applier.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commons/engine/catalog/bundle_graph.h"
#include "commons/engine/catalog/catalog_rendering.h"
#include "commons/engine/catalog/provider_registry.h"
#include "commons/engine/catalog/values_assembly.h"
#include "commons/engine/progress.h"

namespace installer_commons::engine::bundle {

base::Status run_bundle(const catalog::Bundle& catalog, Context& context, std::stop_token stop,
                        const ModuleDeployHooks& hooks) {
    if (!context.config.products) return base::fail("No BundleInput in context");
    const nlohmann::json product_values = context.config.products->values.get();

    std::optional<std::string> domain;
    if (context.config.settings.global) domain = context.config.settings.global->hostname;
    auto rendered = catalog::render_bundle_catalog(catalog, domain);
    if (!rendered) return std::unexpected(catalog::to_error(rendered.error()));

    context.secret_providers = catalog::make_secret_providers(*rendered);
    context.value_providers = catalog::make_value_providers(*rendered);

    const std::vector<base::Uuid> selected = catalog::selected_bundle_ids(context);
    nlohmann::json bundle_values = nlohmann::json::object();
    for (const auto& [key, value] : rendered->values) bundle_values[key] = value;
    catalog::merge_values(bundle_values, product_values);

    auto graph = catalog::BundleGraph::build(rendered->bundles);
    if (!graph) return base::fail(catalog::to_string(graph.error()));

    for (const catalog::BundleDeployer* entry : graph->install_order(selected)) {
        const std::string id = entry->id.to_string();
        const std::string title = fmt::format("Installing {}", entry->name);
        emit_progress(*context.progress, id, title, ProgressStatus::started);
        catalog::BundleDeployer copy = *entry;
        catalog::merge_values(copy.values, bundle_values);
        if (auto deployed = deploy_module(copy, context, hooks, stop); !deployed) {
            emit_progress(*context.progress, id, title, ProgressStatus::failed, deployed.error().message(),
                          deployed.error().report_text());
            return deployed;
        }
        emit_progress(*context.progress, id, title, ProgressStatus::completed);
    }
    return {};
}

namespace {

// The real namespace labels, operators and chart secrets, each against the
// cluster the run recorded.
ModuleDeployHooks default_module_deploy_hooks(std::stop_token stop) {
    ModuleDeployHooks hooks;
    hooks.ensure_namespace = [stop](const std::string& namespace_name, Context& context) {
        return ensure_namespace_label(namespace_name, context, stop);
    };
    hooks.apply_operator = [stop](const catalog::Operator& op, Context& context) {
        return apply_operator(op, context, OperatorApplierOptions{.stop = stop});
    };
    hooks.create_chart_secrets = [stop](const catalog::BundleDeployer& entry, Context& context) {
        return create_chart_secrets(entry, context, stop);
    };
    return hooks;
}

}  // namespace

base::Status run_bundle(const catalog::Bundle& catalog, Context& context, std::stop_token stop) {
    ModuleDeployHooks hooks = default_module_deploy_hooks(stop);
    return run_bundle(catalog, context, std::move(stop), hooks);
}

}  // namespace installer_commons::engine::bundle

#include "commons/engine/catalog/installed_modules_provider.h"

#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/bundle_graph.h"

namespace installer_commons::engine::catalog {

InstalledModulesValueProvider::InstalledModulesValueProvider(std::optional<TransformMap> transform,
                                                             CatalogLoader loader)
    : ValueProvider(std::move(transform)), loader_(std::move(loader)) {}

base::Result<nlohmann::json> InstalledModulesValueProvider::values(const Context& context) const {
    auto catalog = loader_ ? loader_() : load_bundle_catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    auto graph = BundleGraph::build(catalog->bundles);
    if (!graph) return base::fail(to_string(graph.error()));
    nlohmann::json modules = nlohmann::json::array();
    for (const BundleDeployer* module : graph->install_order(selected_bundle_ids(context)))
        modules.push_back({{"id", module->id.to_string()}, {"name", module->name}});
    return nlohmann::json{{"installedModules", std::move(modules)}};
}

}  // namespace installer_commons::engine::catalog

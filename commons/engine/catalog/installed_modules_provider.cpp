/*
 * Builds the installedModules list from the module catalog, reading the catalog once and reusing
 * it for later calls. values() goes through loaded(), which keeps either a usable graph or the
 * error that prevented it, then has the graph order the modules for the run's selected ids.
 */
#include "commons/engine/catalog/installed_modules_provider.h"

#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/bundle_graph.h"

namespace installer_commons::engine::catalog {

// The catalog with its module graph, or why there is none. The graph
// points into the catalog, which therefore stays where it is.
struct InstalledModulesValueProvider::Loaded {
    std::optional<Bundle> catalog;
    std::optional<BundleGraph> graph;
    // Set exactly when graph is not; catalog may be present beside it, when the catalog was read
    // but its graph could not be built.
    std::optional<base::Error> failure;
};

InstalledModulesValueProvider::InstalledModulesValueProvider(std::optional<TransformMap> transform,
                                                             CatalogLoader loader)
    : ValueProvider(std::move(transform)), loader_(std::move(loader)) {}

// Defined here because destroying the unique_ptr needs the complete Loaded.
InstalledModulesValueProvider::~InstalledModulesValueProvider() = default;

const InstalledModulesValueProvider::Loaded& InstalledModulesValueProvider::loaded(
    const base::Environment& environment) const {
    // Concurrent callers wait for the first one, whose environment is the one used. A failure is
    // kept like a success and not retried.
    std::call_once(load_once_, [this, &environment] {
        auto loaded = std::make_unique<Loaded>();
        auto catalog = loader_ ? loader_() : load_bundle_catalog(environment);
        // Must precede the graph's build, which takes pointers into this copy; handing over the
        // unique_ptr later does not move it.
        if (catalog) loaded->catalog = std::move(*catalog);
        if (!catalog) {
            loaded->failure = std::move(catalog.error());
        } else if (auto graph = BundleGraph::build(loaded->catalog->bundles); !graph) {
            loaded->failure = base::Error(to_string(graph.error()));
        } else {
            loaded->graph = std::move(*graph);
        }
        loaded_ = std::move(loaded);
    });
    return *loaded_;
}

base::Result<nlohmann::json> InstalledModulesValueProvider::values(const RunInputs& run) const {
    const Loaded& catalog = loaded(run.environment);
    if (catalog.failure) return std::unexpected(*catalog.failure);
    nlohmann::json modules = nlohmann::json::array();
    for (const BundleDeployer* module : catalog.graph->install_order(selected_bundle_ids(run)))
        modules.push_back({{"id", module->id.to_string()}, {"name", module->name}});
    return nlohmann::json{{"installedModules", std::move(modules)}};
}

}  // namespace installer_commons::engine::catalog

#pragma once
// "installed-modules": the modules present once this run is through, in
// install order, for charts that configure themselves by what else is there.

#include <functional>
#include <optional>

#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/value_provider.h"

namespace installer_commons::engine::catalog {

// {"installedModules": [{"id", "name"}, ...]}: every `system` module and every
// module installed before or selected now, each after its parent and its
// dependencies, from a catalog loaded afresh at each call (the same source as
// at start-up, not the run's rendered copy), so a changed catalog file shows.
class InstalledModulesValueProvider final : public ValueProvider {
public:
    using CatalogLoader = std::function<base::Result<Bundle>()>;

    // An empty loader means load_bundle_catalog.
    explicit InstalledModulesValueProvider(std::optional<TransformMap> transform = std::nullopt,
                                           CatalogLoader loader = {});
    base::Result<nlohmann::json> values(const Context& context) const override;

private:
    CatalogLoader loader_;
};

}  // namespace installer_commons::engine::catalog

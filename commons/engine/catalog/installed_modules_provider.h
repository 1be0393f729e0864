#pragma once
// "installed-modules": the modules present once this run is through, in
// install order, for charts that configure themselves by what else is there.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/value_provider.h"

namespace installer_commons::engine::catalog {

// {"installedModules": [{"id", "name"}, ...]}: every `system` module and every
// module installed before or selected now, each after its parent and its
// dependencies, from the catalog as its source holds it (the same source as
// at start-up, not the run's rendered copy). The catalog is read and its
// module graph built at the first call, once for the provider's life, which
// is one run's: a changed catalog file shows in the next run.
class InstalledModulesValueProvider final : public ValueProvider {
public:
    using CatalogLoader = std::function<base::Result<Bundle>()>;

    // An empty loader means load_bundle_catalog over the run's environment.
    explicit InstalledModulesValueProvider(std::optional<TransformMap> transform = std::nullopt,
                                           CatalogLoader loader = {});
    ~InstalledModulesValueProvider() override;
    base::Result<nlohmann::json> values(const RunInputs& run) const override;

private:
    struct Loaded;
    const Loaded& loaded(const base::Environment& environment) const;

    CatalogLoader loader_;
    mutable std::once_flag load_once_;
    mutable std::unique_ptr<Loaded> loaded_;
};

}  // namespace installer_commons::engine::catalog

#include "commons/engine/catalog/chart_values.h"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/engine/catalog/value_provider.h"
#include "commons/engine/catalog/values_assembly.h"

namespace installer_commons::engine::catalog {

TransformCall InstallEvaluations::call(std::string scope, std::stop_token stop) {
    return TransformCall{.scope = std::move(scope), .stop = std::move(stop), .watch = watch_, .budget = &budget_};
}

base::Result<const CelContext*> InstallEvaluations::provider_values(const std::string& id,
                                                                    const ValueProvider& provider, const RunInputs& run,
                                                                    std::stop_token stop) {
    if (const auto kept = provider_values_.find(id); kept != provider_values_.end()) return &kept->second;
    auto resolved = provider.resolve(run, call("value-provider." + id, std::move(stop)));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto bound = bind_cel_data(std::move(*resolved));
    if (!bound) return std::unexpected(std::move(bound.error()));
    return &provider_values_.emplace(id, std::move(*bound)).first->second;
}

base::Result<const std::optional<ResolvedSecret>*> InstallEvaluations::provider_secret(const std::string& id,
                                                                                       const SecretProvider& provider,
                                                                                       const RunInputs& run,
                                                                                       std::stop_token stop) {
    if (const auto kept = provider_secrets_.find(id); kept != provider_secrets_.end()) return &kept->second;
    auto resolved = provider.resolve_for_cel(run, call("secret-provider." + id, std::move(stop)));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return &provider_secrets_.emplace(id, std::move(*resolved)).first->second;
}

base::Result<nlohmann::json> chart_values(const Chart& chart, const nlohmann::json& module_values,
                                          const ValueProviders& providers, const RunInputs& run,
                                          InstallEvaluations& evaluations, std::stop_token stop) {
    const std::vector<ValueProviderRef>& references = chart.value_providers;
    // Which plain references a later plain one of the same provider makes
    // redundant: a chart may name one provider many times over.
    std::vector<bool> merged_later(references.size(), false);
    std::set<std::string_view> named_later;
    for (std::size_t i = references.size(); i-- > 0;)
        if (!references[i].transform) merged_later[i] = !named_later.insert(references[i].id).second;

    nlohmann::json values = module_values;
    if (chart.values) merge_values(values, *chart.values);
    for (std::size_t i = 0; i < references.size(); ++i) {
        const ValueProviderRef& reference = references[i];
        if (merged_later[i]) continue;
        const auto provider = providers.find(reference.id);
        if (provider == providers.end() || !provider->second)
            return std::unexpected(unknown_value_provider_error(reference.id, chart.name));
        auto data = evaluations.provider_values(reference.id, *provider->second, run, stop);
        if (!data) return std::unexpected(std::move(data.error()));
        if (!reference.transform) {
            merge_values(values, (*data)->data());
            continue;
        }
        auto transformed = apply_transform(*reference.transform, **data, nlohmann::json::object(),
                                           evaluations.call(fmt::format("chart.{}.value-provider", chart.name), stop));
        if (!transformed) return std::unexpected(std::move(transformed.error()));
        merge_values(values, *transformed);
    }
    return values;
}

}  // namespace installer_commons::engine::catalog

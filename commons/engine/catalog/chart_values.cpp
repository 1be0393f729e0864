/*
 * Gathers each chart's Helm values as pointers to layers, lowest first, and holds the merged JSON
 * texts of one install to a common byte limit. chart_value_layers takes provider data from
 * InstallEvaluations, which keeps it, so charts naming the same provider share one evaluation.
 * check_total runs ahead of the deploys and records the sizes it can already settle; chart_values
 * then uses such a size or counts anew, adds it to the bytes given and writes the text.
 */
#include "commons/engine/catalog/chart_values.h"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/engine/catalog/transform_evaluation.h"
#include "commons/engine/catalog/value_provider.h"
#include "commons/engine/catalog/values_layers.h"

namespace installer_commons::engine::catalog {

// Every call points at the same budget_, so time spent on one map is gone for the next; the call
// must not outlive this object.
TransformCall InstallEvaluations::call(std::string scope, std::stop_token stop) {
    return TransformCall{.scope = std::move(scope), .stop = std::move(stop), .watch = watch_, .budget = &budget_};
}

base::Result<const CelContext*> InstallEvaluations::provider_values(const std::string& id,
                                                                    const ValueProvider& provider, const RunInputs& run,
                                                                    std::stop_token stop) {
    auto kept = provider_values_.find(id);
    if (kept == provider_values_.end()) {
        auto resolved = provider.resolve(run, call("value-provider." + id, std::move(stop)));
        base::Result<CelContext> bound =
            resolved ? bind_cel_data(std::move(*resolved)) : std::unexpected(std::move(resolved.error()));
        // A failure is stored like a success. Map nodes stay where they are as others are added,
        // so the pointer returned below outlasts later calls for other ids.
        kept = provider_values_.emplace(id, std::move(bound)).first;
    }
    if (!kept->second) return std::unexpected(kept->second.error());
    return &*kept->second;
}

// Only an answer is kept, an empty one included; after a failure the next call for the id resolves
// again.
base::Result<const std::optional<ResolvedSecret>*> InstallEvaluations::provider_secret(const std::string& id,
                                                                                       const SecretProvider& provider,
                                                                                       const RunInputs& run,
                                                                                       std::stop_token stop) {
    if (const auto kept = provider_secrets_.find(id); kept != provider_secrets_.end()) return &kept->second;
    auto resolved = provider.resolve_for_cel(run, call("secret-provider." + id, std::move(stop)));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return &provider_secrets_.emplace(id, std::move(*resolved)).first->second;
}

base::Result<ChartValueLayers> chart_value_layers(const Chart& chart, std::span<const nlohmann::json* const> below,
                                                  const ValueProviders& providers, const RunInputs& run,
                                                  InstallEvaluations& evaluations, std::stop_token stop,
                                                  ChartTransforms transforms) {
    const std::vector<ValueProviderRef>& references = chart.value_providers;
    // Which plain references a later plain one of the same provider makes
    // redundant: a chart may name one provider many times over.
    std::vector<bool> merged_later(references.size(), false);
    std::set<std::string_view> named_later;
    // Walks from the end, so the last plain reference to an id is the one that stays: for plain A,
    // B, A the first A is marked and the layers become B, A. References with a transform are
    // neither marked nor entered in the set.
    for (std::size_t i = references.size(); i-- > 0;)
        if (!references[i].transform) merged_later[i] = !named_later.insert(references[i].id).second;

    ChartValueLayers made;
    made.layers.assign(below.begin(), below.end());
    if (chart.values) made.layers.push_back(&*chart.values);
    for (std::size_t i = 0; i < references.size(); ++i) {
        const ValueProviderRef& reference = references[i];
        if (merged_later[i]) continue;
        const auto provider = providers.find(reference.id);
        if (provider == providers.end() || !provider->second)
            return std::unexpected(unknown_value_provider_error(reference.id, chart.name));
        auto data = evaluations.provider_values(reference.id, *provider->second, run, stop);
        if (!data) return std::unexpected(std::move(data.error()));
        if (!reference.transform) {
            made.layers.push_back(&(*data)->data());
            continue;
        }
        // Skipped only after the provider was looked up and resolved, so a count without
        // transforms still meets an unknown or failing provider.
        if (transforms == ChartTransforms::leave_out) continue;
        auto transformed = apply_transform(*reference.transform, **data, nlohmann::json::object(),
                                           evaluations.call(fmt::format("chart.{}.value-provider", chart.name), stop));
        if (!transformed) return std::unexpected(std::move(transformed.error()));
        made.layers.push_back(&made.transformed.emplace_back(std::move(*transformed)));
    }
    // The move hands over the deque's elements in place, so the pointers in `layers` stay valid; a
    // copy's would still point into the original.
    return made;
}

namespace {

// Why the install gives its charts no more: the operator can do nothing
// but choose another catalog.
constexpr std::string_view too_many_values = "the catalog gives its charts too many values to install.";

base::Error past_total(std::uint64_t total) {
    return base::Error(fmt::format(
        "The values this install would give its charts come to more than the limit of {} bytes for one install: {}",
        total, too_many_values));
}

base::Error chart_past_total(std::string_view chart, std::uint64_t total) {
    return base::Error(
        fmt::format("The values of chart '{}' would take what this install gives its charts past the "
                    "limit of {} bytes for one install: {}",
                    catalog_excerpt(chart), total, too_many_values));
}

bool has_transform(const Chart& chart) {
    for (const ValueProviderRef& reference : chart.value_providers)
        if (reference.transform) return true;
    return false;
}

}  // namespace

InstallValues::InstallValues(std::vector<nlohmann::json> shared, std::uint64_t total)
    : shared_(std::move(shared)), total_(total) {
    // Points into shared_, which must not change from here on; the class cannot be copied, which
    // would leave these pointers on the other object's layers.
    for (const nlohmann::json& layer : shared_) below_.push_back(&layer);
}

base::Status InstallValues::check_total(std::span<const BundleDeployer* const> modules, const ValueProviders& providers,
                                        const RunInputs& run, InstallEvaluations& evaluations, std::stop_token stop) {
    std::uint64_t counted = given_;
    for (const BundleDeployer* module : modules)
        for (const Chart& chart : module->charts) {
            auto layers =
                chart_value_layers(chart, below_, providers, run, evaluations, stop, ChartTransforms::leave_out);
            if (!layers) {
                if (stop.stop_requested()) return std::unexpected(std::move(layers.error()));
                // Success here does not mean all was counted: the charts from this one on have no
                // known size, and chart_values counts them as they deploy.
                return {};
            }
            const std::uint64_t size = merged_text_size(layers->layers, total_ - counted);
            counted += size;
            // Checked after every chart, which keeps `total_ - counted` above from wrapping. With
            // a total of 100, charts of 60 and 30 leave room for 10; a third counted as 15 makes
            // 105 and is refused.
            if (counted > total_) return std::unexpected(past_total(total_));
            // A size counted without the transforms' results is not what helm will get, so it is
            // not kept. The key is the chart's address: chart_values finds the size only when
            // given the same Chart object.
            if (!has_transform(chart)) known_sizes_.insert_or_assign(&chart, size);
        }
    return {};
}

base::Result<std::string> InstallValues::chart_values(const Chart& chart, const ValueProviders& providers,
                                                      const RunInputs& run, InstallEvaluations& evaluations,
                                                      std::stop_token stop) {
    auto layers = chart_value_layers(chart, below_, providers, run, evaluations, std::move(stop));
    if (!layers) return std::unexpected(std::move(layers.error()));
    // Cannot wrap, since given_ grows only by sizes that fit. With 100 in all and 90 given, a
    // chart of 10 still passes and one of 11 is refused.
    const std::uint64_t left = total_ - given_;
    const auto known = known_sizes_.find(&chart);
    const std::uint64_t size = known != known_sizes_.end() ? known->second : merged_text_size(layers->layers, left);
    if (size > left) return std::unexpected(chart_past_total(chart.name, total_));
    // Added before the text is written, so a chart whose text then fails has still used its share.
    given_ += size;
    auto text = merged_text(layers->layers, size);
    // Values that cannot be written as JSON fail the chart's deploy, as a
    // values file helm cannot be given does.
    if (!text)
        return std::unexpected(
            std::move(text.error()).context(fmt::format("Failed to deploy chart '{}'", catalog_excerpt(chart.name))));
    return text;
}

}  // namespace installer_commons::engine::catalog

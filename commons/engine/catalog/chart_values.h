#pragma once
// A chart's Helm values at deploy, and what one install's deployment keeps
// of the catalog's CEL work: each value or secret provider's data, its
// mapping evaluated once for the run and reused by every chart that names the
// provider, and the one time budget all of the install's evaluations share.
// The values every chart is given are held once and laid under each chart's
// own (values_layers.h), and what the install gives helm in all is bounded
// and known before its first chart deploys.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/provider_maps.h"
#include "commons/engine/catalog/run_inputs.h"
#include "commons/engine/catalog/secret_provider.h"
#include "commons/engine/catalog/transform.h"

namespace installer_commons::engine::catalog {

// Used by one thread at a time: the modules of an install deploy one after
// the other.
class InstallEvaluations {
public:
    explicit InstallEvaluations(std::chrono::milliseconds budget = install_evaluation_budget,
                                EvaluatorWatch* watch = nullptr)
        : budget_(budget), watch_(watch) {}
    InstallEvaluations(const InstallEvaluations&) = delete;
    InstallEvaluations& operator=(const InstallEvaluations&) = delete;

    // A map's call: its scope, the install's stop, budget and watch.
    TransformCall call(std::string scope, std::stop_token stop);

    // The data of the provider `id` with its mapping written over
    // (ValueProvider::resolve), bound for the charts' transforms; resolved
    // at the first call for `id` in the install and kept, a failure too: a
    // provider reads only the run, never the chart that names it, so asking
    // again would answer the same (and spend the evaluation again).
    base::Result<const CelContext*> provider_values(const std::string& id, const ValueProvider& provider,
                                                    const RunInputs& run, std::stop_token stop);
    // The Secret of the secret provider `id` (SecretProvider::resolve_for_cel:
    // none when it does not apply), kept as provider_values keeps data: a
    // provider reads only the run, never the chart that names it, so every
    // chart gets the same Secret. Kept in wiping buffers until the install's
    // evaluations go.
    base::Result<const std::optional<ResolvedSecret>*> provider_secret(const std::string& id,
                                                                       const SecretProvider& provider,
                                                                       const RunInputs& run, std::stop_token stop);

private:
    EvaluationBudget budget_;
    EvaluatorWatch* const watch_;
    std::map<std::string, base::Result<CelContext>, std::less<>> provider_values_;
    std::map<std::string, std::optional<ResolvedSecret>, std::less<>> provider_secrets_;
};

// What one install gives helm in all: every chart's values as compact JSON,
// each value provider's data counted in every chart that merges it. The
// embedded catalog's whole install, every module of it, gives 4.3 kB; a
// catalog of a megabyte whose values every one of thousands of charts is
// given would give gigabytes. A value a chart's transform answers costs the
// most on its way to helm (read from the evaluator, laid in, written): 22 MB
// of them, a thousand charts' transforms of 11,111 small values each, took
// about 1.1 s of the installer's time, and 32 MiB of the smallest values laid
// over from the catalog about 0.7 s. 16 MiB keeps any install within a
// second, at some four thousand times what the embedded catalog gives.
inline constexpr std::uint64_t max_install_values_bytes = 16 * 1024 * 1024;

// A chart's values as layers, lowest first.
struct ChartValueLayers {
    std::vector<const nlohmann::json*> layers;
    // The charts' transforms' results, which `layers` point into (a deque
    // keeps them where they are as more come).
    std::deque<nlohmann::json> transformed;
};

enum class ChartTransforms { apply, leave_out };

// The layers of `chart`'s values over `below` (what every chart of the
// install is given, lowest first): the chart's own values, then each value
// provider the chart names, in order: its data, or its data through the
// reference's transform (left out with ChartTransforms::leave_out, and never
// evaluated then). A provider named again later in the list without a
// transform is laid only there, which gives the same values: merging the
// same overlay again after others leaves what it alone would. The layers
// point into `below`, `chart` and `evaluations`, which outlive them.
base::Result<ChartValueLayers> chart_value_layers(const Chart& chart, std::span<const nlohmann::json* const> below,
                                                  const ValueProviders& providers, const RunInputs& run,
                                                  InstallEvaluations& evaluations, std::stop_token stop,
                                                  ChartTransforms transforms = ChartTransforms::apply);

// The values of one install's charts, made one chart at a time from layers
// held once, and what the install gives helm in all, held to a bound.
class InstallValues {
public:
    // `shared`: what every chart of the install is given under its own
    // values, lowest first (the catalog's values, then the configuration's
    // product values).
    explicit InstallValues(std::vector<nlohmann::json> shared, std::uint64_t total = max_install_values_bytes);
    InstallValues(const InstallValues&) = delete;
    InstallValues& operator=(const InstallValues&) = delete;

    // Before the first chart deploys: what the charts of `modules` (each
    // module's own, in order) will give helm, counted without making it,
    // and refused past the total. Every provider they name is evaluated
    // here, once for the install; a chart's transforms are known only when
    // it deploys, and counted there. A chart that cannot have its values (a
    // provider unknown or failing) ends the count, as it will end the install
    // when it deploys, with its own error then; the install's stop ends the
    // count with the stop's error.
    base::Status check_total(std::span<const BundleDeployer* const> modules, const ValueProviders& providers,
                             const RunInputs& run, InstallEvaluations& evaluations, std::stop_token stop);

    // `chart`'s values as helm is given them, their compact JSON text
    // (merged_text), made as the chart deploys: counted first, and refused
    // when they would take what the install has given helm past the total.
    base::Result<std::string> chart_values(const Chart& chart, const ValueProviders& providers, const RunInputs& run,
                                           InstallEvaluations& evaluations, std::stop_token stop);

    // The bytes of chart values made so far, as helm receives them.
    std::uint64_t given() const { return given_; }

private:
    std::vector<nlohmann::json> shared_;
    std::vector<const nlohmann::json*> below_;
    std::uint64_t total_;
    std::uint64_t given_ = 0;
    // The sizes check_total found of charts whose layers are all known
    // before they deploy, which need no second count.
    std::unordered_map<const Chart*, std::uint64_t> known_sizes_;
};

}  // namespace installer_commons::engine::catalog

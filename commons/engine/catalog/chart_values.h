#pragma once
// A chart's Helm values at deploy, and what one install's deployment keeps
// of the catalog's CEL work: each value or secret provider's data, its
// mapping evaluated once for the run and reused by every chart that names the
// provider, and the one time budget all of the install's evaluations share.

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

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
    // at the first call for `id` in the install and kept. A failure is not
    // kept: it ends the install's step.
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
    std::map<std::string, CelContext, std::less<>> provider_values_;
    std::map<std::string, std::optional<ResolvedSecret>, std::less<>> provider_secrets_;
};

// `module_values` with the chart's own values merged in, then each value
// provider the chart names, in order: its data, or its data through the
// reference's transform. A provider named again later in the list without a
// transform is merged only there, which gives the same values: merging the
// same overlay again after others leaves what it alone would.
base::Result<nlohmann::json> chart_values(const Chart& chart, const nlohmann::json& module_values,
                                          const ValueProviders& providers, const RunInputs& run,
                                          InstallEvaluations& evaluations, std::stop_token stop);

}  // namespace installer_commons::engine::catalog

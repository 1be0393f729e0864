/*
 * Turns the provider ids of a catalog into provider objects. The two factories compare an id with
 * the built-in constants, and the two map builders run them over a whole catalog and keep what is
 * not null, so an unknown id is dropped here without an error. Value providers are gathered in two
 * passes whose order matters: the catalog's own entries first, then the ids that charts refer to.
 */
#include "commons/engine/catalog/provider_registry.h"

#include <vector>

#include "commons/engine/catalog/installed_modules_provider.h"
#include "commons/engine/catalog/transform.h"

namespace installer_commons::engine::catalog {

// Must list the same ids as make_value_provider: an id added to one alone would count as known and
// still yield null, or the reverse.
bool is_known_value_provider(std::string_view id) {
    return id == cluster_issuer_provider_id || id == platform_core_provider_id || id == installed_modules_provider_id;
}

bool is_known_secret_provider(std::string_view id) {
    return id == harbor_pull_secret_provider_id || id == manual_tls_secret_provider_id ||
           id == dns01_secret_provider_id || id == smtp_secret_provider_id;
}

std::unique_ptr<ValueProvider> make_value_provider(std::string_view id, std::optional<TransformMap> transform) {
    if (id == cluster_issuer_provider_id) return std::make_unique<ClusterIssuerValueProvider>(std::move(transform));
    if (id == platform_core_provider_id) return std::make_unique<PlatformCoreValueProvider>(std::move(transform));
    if (id == installed_modules_provider_id)
        return std::make_unique<InstalledModulesValueProvider>(std::move(transform));
    return nullptr;
}

std::unique_ptr<SecretProvider> make_secret_provider(std::string_view id, SecretProviderConfig config) {
    if (id == harbor_pull_secret_provider_id) return std::make_unique<HarborPullSecretProvider>(std::move(config));
    if (id == manual_tls_secret_provider_id) return std::make_unique<ManualTlsSecretProvider>(std::move(config));
    if (id == dns01_secret_provider_id) return std::make_unique<Dns01SecretProvider>(std::move(config));
    if (id == smtp_secret_provider_id) return std::make_unique<SmtpSecretProvider>(std::move(config));
    return nullptr;
}

ValueProviders make_value_providers(const Bundle& catalog) {
    ValueProviders providers;
    for (const auto& [id, entry] : catalog.value_providers)
        if (auto provider = make_value_provider(id, entry.mapping)) providers.emplace(id, std::move(provider));
    // This pass only fills gaps. The contains test skips ids that are already present, so an
    // entry's mapping is kept over a chart's bare reference, and several charts naming one id
    // share one provider.
    for (const BundleDeployer& module : catalog.bundles) {
        std::vector<const Chart*> charts;
        collect_chart_refs(module, charts);
        for (const Chart* chart : charts)
            for (const ValueProviderRef& reference : chart->value_providers)
                if (!providers.contains(reference.id))
                    if (auto provider = make_value_provider(reference.id, std::nullopt))
                        providers.emplace(reference.id, std::move(provider));
    }
    return providers;
}

SecretProviders make_secret_providers(const Bundle& catalog) {
    SecretProviders providers;
    for (const auto& [id, entry] : catalog.secret_providers)
        if (auto provider = make_secret_provider(id, entry)) providers.emplace(id, std::move(provider));
    return providers;
}

}  // namespace installer_commons::engine::catalog

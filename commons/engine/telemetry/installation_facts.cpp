/*
 * Derives the telemetry facts from an installer configuration and stores them in the shared
 * collector. Infrastructure, certificate issuer and hostname are read straight from the
 * configuration; selected module ids are resolved through an index built over the whole catalog
 * tree, which is loaded only when products are present. Recording then replaces the earlier facts
 * under the collector's lock and returns a copy of the complete event.
 */
#include "commons/engine/telemetry/installation_facts.h"

#include <limits>
#include <type_traits>
#include <variant>

#include "commons/config/unicode_text.h"
#include "commons/engine/telemetry/module_versions.h"

namespace installer_commons::engine::telemetry {
namespace {

// Counts come from the operator's document; a sum past the type's range
// stays at its largest value instead of wrapping to a small one.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    // Testing by subtraction cannot itself wrap: for the largest value and 2 the room left is 0,
    // so the maximum is returned, while 3 and 2 give 5.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Parents are entered before their children, and a later entry replaces an earlier one with the
// same id. The lookup stores pointers into the catalog, which must stay alive and unchanged while
// it is used.
void index_modules(const std::vector<catalog::BundleDeployer>& modules, ModuleLookup& lookup) {
    for (const auto& module : modules) {
        lookup.insert_or_assign(module.id, &module);
        index_modules(module.children, lookup);
    }
}

std::string ssl_option_of(const config::CertManagerIssuer& issuer) {
    return std::visit(
        [](const auto& method) -> std::string {
            using Method = std::decay_t<decltype(method)>;
            // The last branch takes every remaining alternative, so a new issuer kind needs its
            // own branch here or it is reported as dns01.
            if constexpr (std::is_same_v<Method, config::Manual>) return "manual";
            else if constexpr (std::is_same_v<Method, config::Http01>) return "http01";
            else return "dns01";
        },
        issuer);
}

}  // namespace

std::vector<BundleVersion> selected_bundle_versions(std::span<const base::Uuid> ids, const catalog::Bundle& catalog) {
    ModuleLookup lookup;
    index_modules(catalog.bundles, lookup);
    std::vector<BundleVersion> versions;
    for (auto [name, version] : installed_bundle_versions(ids, lookup))
        versions.push_back({std::move(name), std::move(version)});
    return versions;
}

InstallationFacts installation_facts(const config::Config& config, const CatalogLoader& load_catalog) {
    InstallationFacts facts;
    if (config.infrastructure) {
        if (const auto* full = std::get_if<config::FullInstall>(&*config.infrastructure)) {
            const std::uint64_t machines = saturating_sum(full->vm_config.master_count, full->vm_config.worker_count);
            facts.install_kind = "full_install";
            facts.provider = "virtuozzo";
            facts.vm_count = machines;
            facts.k8s_cluster_size = machines;
        } else {
            // std::get throws if the variant holds anything but this second kind. vm_count and
            // provider stay absent on this path.
            const auto& cluster = std::get<config::K8sInstallation>(*config.infrastructure).kuberenetes_cluster;
            facts.install_kind = "k8s_installation";
            facts.k8s_cluster_size = saturating_sum(cluster.control_plane_nodes.size(), cluster.worker_nodes.size());
        }
    }
    if (config.cert_manager) facts.ssl_option = ssl_option_of(config.cert_manager->issuer);
    if (config.settings.global) facts.domain = std::string(config::trim_white_space(config.settings.global->hostname));
    if (config.products) {
        if (auto catalog = load_catalog())
            facts.bundles = selected_bundle_versions(config.products->bundles_to_install, *catalog);
    }
    return facts;
}

TelemetryEvent record_facts(TelemetryCollector& collector, InstallationFacts facts) {
    // Capturing by reference is enough because with_event runs the callback before it returns.
    collector.with_event([&facts](TelemetryEvent& event) {
        event.install_kind = std::move(facts.install_kind);
        event.provider = std::move(facts.provider);
        event.ssl_option = std::move(facts.ssl_option);
        event.vm_count = facts.vm_count;
        event.k8s_cluster_size = facts.k8s_cluster_size;
        event.k8s_version.reset();
        event.domain = std::move(facts.domain);
        event.bundles = std::move(facts.bundles);
    });
    // Called after with_event has released the lock, which snapshot takes again; a step recorded
    // in between appears in the copy.
    return collector.snapshot();
}

}  // namespace installer_commons::engine::telemetry

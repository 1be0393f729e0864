#pragma once
// What a telemetry event says about the installation, taken from the
// configuration the front end passes: its kind, its size, how certificates
// are issued, the domain, and the selected modules with their versions. No
// secret of the configuration is among them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/uuid.h"
#include "commons/config/config.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/telemetry/telemetry_collector.h"

namespace installer_commons::engine::telemetry {

struct InstallationFacts {
    std::optional<std::string> install_kind{};  // "full_install" or "k8s_installation"
    std::optional<std::string> provider{};      // "virtuozzo"
    std::optional<std::uint64_t> vm_count{};
    std::optional<std::uint64_t> k8s_cluster_size{};
    std::optional<std::string> ssl_option{};  // "manual", "http01" or "dns01"
    // The hostname trimmed; absent without the settings' global section.
    std::optional<std::string> domain{};
    std::vector<BundleVersion> bundles{};

    friend bool operator==(const InstallationFacts&, const InstallationFacts&) = default;
};

// Loads the bundle catalog, as the program does for every use.
using CatalogLoader = std::function<base::Result<catalog::Bundle>()>;

// The facts of the configuration. The catalog is loaded only when the
// configuration selects modules; a catalog that cannot be loaded leaves the
// module list empty, without a word.
InstallationFacts installation_facts(const config::Config& config, const CatalogLoader& load_catalog);

// Name and version of each selected id the catalog holds, in selection order:
// every module counts, children at any depth included, and of two modules
// with one id the later one (in the catalog's order, a module before its
// children) stands.
std::vector<BundleVersion> selected_bundle_versions(std::span<const base::Uuid> ids, const catalog::Bundle& catalog);

// Writes the facts into the collector, replacing earlier ones (k8s_version
// is cleared), then copies the whole record, steps and failure included.
TelemetryEvent record_facts(TelemetryCollector& collector, InstallationFacts facts);

}  // namespace installer_commons::engine::telemetry

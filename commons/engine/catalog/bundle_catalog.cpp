/*
 * Gathers the expression maps scattered over a catalog into one flat list, and gives the texts for
 * secret types and chart locations. The list holds pointers into the catalog, which must stay
 * alive and unchanged while the list is used.
 */
#include "commons/engine/catalog/bundle_catalog.h"

#include <fmt/core.h>

#include <algorithm>

#include "commons/engine/catalog/transform.h"

namespace installer_commons::engine::catalog {
namespace {

// A module's own charts are added before its children are visited, which gives the depth-first
// order. References without a transform add nothing, and a chart with two transforms gives two
// entries of the same scope.
void add_chart_maps(const BundleDeployer& module, std::vector<ScopedTransformMap>& maps) {
    for (const Chart& chart : module.charts)
        for (const ValueProviderRef& reference : chart.value_providers)
            if (reference.transform)
                maps.push_back({ScopedTransformMap::Kind::chart, fmt::format("chart.{}.value-provider", chart.name),
                                &*reference.transform});
    for (const BundleDeployer& child : module.children) add_chart_maps(child, maps);
}

}  // namespace

std::vector<ScopedTransformMap> transform_maps_of(const Bundle& catalog) {
    std::vector<ScopedTransformMap> maps;
    // The providers sit in a std::map, so they come out in ascending order of id.
    for (const auto& [id, entry] : catalog.secret_providers)
        if (entry.secret.mapping)
            maps.push_back(
                {ScopedTransformMap::Kind::secret_provider, "secret-provider." + id, &*entry.secret.mapping});
    for (const auto& [id, entry] : catalog.value_providers)
        if (entry.mapping)
            maps.push_back({ScopedTransformMap::Kind::value_provider, "value-provider." + id, &*entry.mapping});
    for (const BundleDeployer& module : catalog.bundles) add_chart_maps(module, maps);
    return maps;
}

std::size_t target_segment_count(std::string_view target) {
    // Segments are one more than the dots: "a.b.c" has two dots and gives 3, and an empty target
    // gives 1.
    return static_cast<std::size_t>(std::count(target.begin(), target.end(), '.')) + 1;
}

std::string_view to_catalog_word(SecretType type) {
    switch (type) {
        case SecretType::opaque: return "opaque";
        case SecretType::tls: return "tls";
        case SecretType::dockerconfigjson: return "dockerconfigjson";
    }
    // Reached only by a value outside the enumerators.
    return "opaque";
}

std::string_view kubernetes_secret_type(SecretType type) {
    switch (type) {
        case SecretType::opaque: return "Opaque";
        case SecretType::tls: return "kubernetes.io/tls";
        case SecretType::dockerconfigjson: return "kubernetes.io/dockerconfigjson";
    }
    return "Opaque";
}

std::string_view ChartLocation::key() const {
    if (std::holds_alternative<Repository>(kind)) return "repository";
    if (std::holds_alternative<Uri>(kind)) return "uri";
    return "local";
}

std::string ChartLocation::text() const {
    if (const auto* repository = std::get_if<Repository>(&kind)) return repository->url.href();
    if (const auto* uri = std::get_if<Uri>(&kind)) return uri->url.href();
    // Local is the one alternative left here, so std::get cannot throw for a variant that holds a
    // value.
    return std::get<Local>(kind).path;
}

}  // namespace installer_commons::engine::catalog

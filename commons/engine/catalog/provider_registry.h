#pragma once
// The built-in providers behind the catalog's provider ids, and the provider
// maps a run puts into its context.

#include <memory>
#include <optional>
#include <string_view>

#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/provider_maps.h"
#include "commons/engine/catalog/secret_provider.h"
#include "commons/engine/catalog/value_provider.h"

namespace installer_commons::engine::catalog {

// "cluster-issuer", "platform-core", "installed-modules".
bool is_known_value_provider(std::string_view id);
// "harbor-pull-secret", "cluster-issuer-manual-tls", "cluster-issuer-dns01",
// "platform-core-smtp".
bool is_known_secret_provider(std::string_view id);

// The provider of a known id; null for any other id.
std::unique_ptr<ValueProvider> make_value_provider(std::string_view id, std::optional<TransformMap> transform);
std::unique_ptr<SecretProvider> make_secret_provider(std::string_view id, SecretProviderConfig config);

// A provider for every known id of the catalog's `value-providers` section,
// with the entry's mapping, and one without a transform for every known id
// that a chart names without such an entry. Unknown ids get none: a chart
// naming one fails when it is deployed.
ValueProviders make_value_providers(const Bundle& catalog);
// A provider for every known id of the catalog's `secret-providers` section.
SecretProviders make_secret_providers(const Bundle& catalog);

}  // namespace installer_commons::engine::catalog

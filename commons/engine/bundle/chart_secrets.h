#pragma once
// The Kubernetes Secrets a module's charts need from secret providers,
// written before the charts are installed.

#include <stop_token>

#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/secret_provider.h"
#include "commons/platform/kube/client.h"

namespace installer_commons::engine {
class Context;
}

namespace installer_commons::engine::bundle {

inline constexpr std::string_view secret_field_manager = "installer-secret-provider";

// For each chart in order and each provider it names in order: applies the
// provider's Secret (a provider that gives nothing is skipped), through the
// run's connection to its cluster. A provider is resolved once for the
// install's evaluations (the context's, or this call's own without them),
// however many charts name it. Needs no client,
// and no cluster, when no chart names a provider. A stop request ends the
// request in flight.
base::Status create_chart_secrets(const catalog::BundleDeployer& entry, const Context& context,
                                  std::stop_token stop = {});

// Applies the secret's namespace (name only), then the Secret with the data as
// stringData, both by forced server-side apply.
base::Status apply_chart_secrets(const platform::kube::Client& client, const catalog::SecretSpec& spec,
                                 catalog::SecretData data, std::stop_token stop = {});

}  // namespace installer_commons::engine::bundle

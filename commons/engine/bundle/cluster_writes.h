#pragma once
// What a module writes on its cluster besides helm's releases: the label of
// each namespace it uses, its operators and its charts' secrets. The module
// deployment takes them as one seam, so its phases are tested against a fake
// that records each write; KubernetesClusterWrites makes them on the cluster
// the run recorded.

#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "commons/base/error.h"
#include "commons/config/settings.h"
#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine {
class Context;
}

namespace installer_commons::engine::bundle {

class ClusterWrites {
public:
    virtual ~ClusterWrites() = default;
    // Creates the namespace when missing and labels it for the secret
    // replicator.
    virtual base::Status ensure_namespace(const std::string& namespace_name, const Context& context,
                                          std::stop_token stop) = 0;
    virtual base::Status apply_operator(const catalog::Operator& op, const Context& context, std::stop_token stop) = 0;
    // Called only when a chart of the module names a secret provider.
    virtual base::Status create_chart_secrets(const catalog::BundleDeployer& entry, const Context& context,
                                              std::stop_token stop) = 0;
};

// Through the run's connection to the cluster the run state records;
// operators installed with helm or kubectl on the context's process runner.
// One object serves one run: a namespace already labelled on the same
// cluster earlier in the run (modules often share one) is not applied again.
class KubernetesClusterWrites final : public ClusterWrites {
public:
    base::Status ensure_namespace(const std::string& namespace_name, const Context& context,
                                  std::stop_token stop) override;
    base::Status apply_operator(const catalog::Operator& op, const Context& context, std::stop_token stop) override;
    base::Status create_chart_secrets(const catalog::BundleDeployer& entry, const Context& context,
                                      std::stop_token stop) override;

private:
    // Namespaces this run labelled (each with the one label every namespace
    // gets), on `labelled_on_`; a failed apply is not remembered.
    std::optional<config::KubernetesCluster> labelled_on_;
    std::set<std::string, std::less<>> labelled_;
};

}  // namespace installer_commons::engine::bundle

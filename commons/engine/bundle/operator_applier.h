#pragma once
// Installing one operator of a module: as a Helm chart through the helm
// client, or as a manifest applied with kubectl followed by a wait for its
// Deployment's rollout.

#include <stop_token>

#include "commons/base/error.h"
#include "commons/base/process.h"
#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine {
class Context;
}

namespace installer_commons::engine::bundle {

struct OperatorApplierOptions {
    // The real runner when not given; it runs helm and kubectl.
    base::ProcessRunner* runner = nullptr;
    // A stop request ends a running helm or kubectl.
    std::stop_token stop;
};

// Helm: the repository is registered when helm does not know its URL (under
// a name no other repository uses), and the chart is addressed through the
// name helm knows it by. Kubectl: "apply --server-side -f" the manifest, then
// "rollout status -w" on the Deployment named like the operator; a failed
// rollout check only warns. Both reach the cluster through the kubeconfig of
// the run's connection to it.
base::Status apply_operator(const catalog::Operator& op, const Context& context,
                            const OperatorApplierOptions& options = {});

}  // namespace installer_commons::engine::bundle

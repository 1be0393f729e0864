/*
 * Forwards each kind of write to the free function that does it, passing on the stop token and,
 * for operators, the context's process runner. Only namespace labelling keeps state: a set of
 * names valid for one recorded cluster.
 */
#include "commons/engine/bundle/cluster_writes.h"

#include "commons/engine/bundle/chart_secrets.h"
#include "commons/engine/bundle/namespace_label.h"
#include "commons/engine/bundle/operator_applier.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine::bundle {

base::Status KubernetesClusterWrites::ensure_namespace(const std::string& namespace_name, const Context& context,
                                                       std::stop_token stop) {
    const auto& cluster = context.state.kubernetes_cluster;
    // Two empty optionals compare equal, so a cluster must be present before the names count. When
    // the cluster differs, they are dropped: a label on one says nothing about another.
    if (cluster && labelled_on_ == cluster) {
        if (labelled_.contains(namespace_name)) return {};
    } else {
        labelled_.clear();
        labelled_on_ = cluster;
    }
    auto ensured = ensure_namespace_label(namespace_name, context, std::move(stop));
    // Only a success is recorded, so a failed namespace is tried again on the next call.
    if (ensured && cluster) labelled_.insert(namespace_name);
    return ensured;
}

base::Status KubernetesClusterWrites::apply_operator(const catalog::Operator& op, const Context& context,
                                                     std::stop_token stop) {
    return bundle::apply_operator(op, context,
                                  OperatorApplierOptions{.runner = context.process_runner, .stop = std::move(stop)});
}

base::Status KubernetesClusterWrites::create_chart_secrets(const catalog::BundleDeployer& entry, const Context& context,
                                                           std::stop_token stop) {
    return bundle::create_chart_secrets(entry, context, std::move(stop));
}

}  // namespace installer_commons::engine::bundle

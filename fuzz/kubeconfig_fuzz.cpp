// Kubeconfig: what reads writes, and what is written reads back as the same
// document; what the installer takes from a node's file holds only its own
// three entries, and merged into what was read, every one of the first
// file's entries stays as it was.
#include <cstdlib>
#include <string_view>

#include "commons/engine/kubeconfig/kubeconfig_merge.h"
#include "commons/engine/kubeconfig/node_kubeconfig.h"
#include "commons/platform/kube/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons;
    namespace kube = platform::kube;
    auto config = kube::parse_kubeconfig(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    auto written = kube::kubeconfig_to_yaml(*config);
    if (!written) return 0;
    auto again = kube::parse_kubeconfig(*written);
    if (!again || !(*again == *config)) std::abort();

    if (!config->current_context) return 0;
    const std::string context = *config->current_context;
    auto admin = engine::kubeconfig::admin_kubeconfig_from_node(*config, context);
    if (!admin) return 0;
    if (admin->clusters.size() != 1 || admin->users.size() != 1 || admin->contexts.size() != 1) std::abort();
    const std::string chosen = engine::kubeconfig::unique_context_name(context, &*again);
    engine::kubeconfig::rename_kubeconfig_entries(*admin, context, chosen);
    auto merged = kube::merge_kubeconfigs(*again, *admin);
    if (!merged) return 0;
    for (const auto& cluster : again->clusters)
        if (!(*merged->find_cluster(cluster.name) == *again->find_cluster(cluster.name))) std::abort();
    for (const auto& user : again->users)
        if (!(*merged->find_user(user.name) == *again->find_user(user.name))) std::abort();
    // The new context reaches only the node's entries.
    const auto* added = merged->find_context(chosen);
    if (!added || !added->details || !(*merged->find_cluster(added->details->cluster) == admin->clusters[0]) ||
        !added->details->user || !(*merged->find_user(*added->details->user) == admin->users[0]))
        std::abort();
    return 0;
}

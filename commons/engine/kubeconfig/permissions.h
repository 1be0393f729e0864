#pragma once
// The Kubernetes permissions an installation needs, and their check against a
// live cluster through self-subject access reviews, all in flight at once.

#include <stop_token>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "commons/platform/kube/client.h"

namespace installer_commons::engine::kubeconfig {

struct ResourcePermission {
    std::string api_group;  // empty for the core group
    std::string resource;
    std::vector<std::string> verbs;

    static ResourcePermission core(std::string resource, std::vector<std::string> verbs) {
        return {"", std::move(resource), std::move(verbs)};
    }
    static ResourcePermission make(std::string api_group, std::string resource, std::vector<std::string> verbs) {
        return {std::move(api_group), std::move(resource), std::move(verbs)};
    }
    friend bool operator==(const ResourcePermission&, const ResourcePermission&) = default;
};

// The 29 rows, 133 verbs, in their fixed order.
std::vector<ResourcePermission> required_permissions();

// Sends one review per verb of every row at once and logs one line per row
// as rows finish. True when every verb of every row is allowed; the error of
// the first review that fails ends the check at once, the rest abandoned.
base::Result<bool> check_required_permissions(const platform::kube::Client& client, std::stop_token stop = {});

inline constexpr std::string_view permissions_log_target =
    "installer_commons::executors::tasks::kubeconfig::models::permissions";

}  // namespace installer_commons::engine::kubeconfig

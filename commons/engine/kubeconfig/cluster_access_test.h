// The cluster the access check's tests reach (a stand-in API server) and the
// texts their log keeps: shared by cluster_access_test.cpp and
// cluster_access_load_test.cpp.
#pragma once

#include "commons/base/log.h"
#include "commons/config/settings.h"
#include "tests/support/kube_api_fixture.h"

#include <optional>
#include <string>
#include <vector>

namespace installer_commons::engine::kubeconfig {

inline config::KubernetesCluster cluster_of(const installer_tests::KubeApiFixture& api) {
    return {"prod", api.url(), config::ServiceAccountToken{api.url(), base::SecretText("good-token")}};
}

inline std::vector<std::string> texts(const std::vector<base::log::Record>& records,
                                      std::optional<base::log::Level> level = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& record : records)
        if (!level || record.level == *level) out.push_back(record.text);
    return out;
}

}  // namespace installer_commons::engine::kubeconfig

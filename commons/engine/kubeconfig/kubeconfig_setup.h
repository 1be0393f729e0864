#pragma once
// "Kubernetes Credentials Setup": decides how the rest of the run reaches the
// cluster. A cluster the installer built itself has its administrator
// kubeconfig fetched from the first control-plane node and stored on the
// operator's computer; otherwise the configured cluster is taken as it is.
// Either way access is proven before the cluster is recorded in the run data.

#include "commons/engine/core/executor.h"

namespace installer_commons::engine::kubeconfig {

class KubeconfigSetup final : public Executor {
public:
    std::string_view name() const override { return "Kubernetes Credentials Setup"; }
    std::string id() const override { return "kubeconfig"; }
    bool is_applicable(const Context&) const override { return true; }
    base::Status execute(Context& context, std::stop_token stop) const override;
    std::vector<ToolRequirement> required_tools() const override;
    std::uint64_t estimated_duration(const Context&) const override { return 15; }
    std::vector<StepInfo> steps(const Context&) const override;
    bool reports_own_progress() const override { return false; }
    std::optional<std::vector<config::ConfigError>> validate(const Context& context,
                                                             std::stop_token stop) const override;
    std::string fingerprint(const Context& context) const override;
};

}  // namespace installer_commons::engine::kubeconfig

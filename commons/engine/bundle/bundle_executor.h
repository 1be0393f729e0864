#pragma once
// The catalog as the last step of an installation, "Bundle": whether it
// applies, what it needs, how long it takes, the progress steps it announces
// (one per module, in install order), the configuration checks it runs
// before anything is installed, and the fingerprint of its inputs. It reports
// its own progress: the run emits started, completed and failed per module.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/checks/http01_precheck.h"
#include "commons/engine/bundle/deployment_cache.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/core/executor.h"

namespace installer_commons::engine::bundle {

// Expected installation time of one catalog entry in seconds, its children
// not counted. A chart that the chart forecast found deployed (same
// namespace, same "name-version" label) costs 5 seconds; the others share the
// entry's `forecast`, or cost 180 seconds each, plus 90 per operator and 60,
// when it has none.
std::uint64_t estimated_duration(const catalog::BundleDeployer& entry, const Context& context);

class BundleExecutor final : public Executor {
public:
    // Deploys the ordered modules of the catalog; `execute` hands its work
    // here.
    using Run = std::function<base::Status(const catalog::Bundle& catalog, Context& context, std::stop_token stop)>;

    // `http01` holds the seams of the live HTTP-01 check among the
    // certificate checks; a policy without a known-hosts file takes the one
    // of the run's state directory.
    explicit BundleExecutor(catalog::Bundle catalog, Run run = {}, checks::Http01Environment http01 = {});

    const catalog::Bundle& catalog() const { return catalog_; }
    // The module deployment's counters and lists: made empty with the
    // executor, which the installer builds once, so they carry over from one
    // run of the program to the next as the rest of the Bundle run's state
    // does.
    DeploymentCache& cache() const { return *cache_; }

    std::string_view name() const override { return "Bundle"; }
    std::string id() const override { return "bundle"; }
    // A catalog with modules and a configuration that selects at least one.
    bool is_applicable(const Context& context) const override;
    base::Status execute(Context& context, std::stop_token stop) const override;
    // helm, then kubectl.
    std::vector<ToolRequirement> required_tools() const override;
    // Every top-level entry of the catalog, selected or not.
    std::uint64_t estimated_duration(const Context& context) const override;
    // "Installing {name}" per module in install order, keyed by the module
    // id; none when the catalog's dependencies form a cycle.
    std::vector<StepInfo> steps(const Context& context) const override;
    bool reports_own_progress() const override { return true; }
    // Every problem in a fixed order: registry, modules, domain,
    // administrator, certificates, then the catalog's provider references and
    // expression maps.
    std::optional<std::vector<config::ConfigError>> validate(const Context& context,
                                                             std::stop_token stop) const override;
    // The selected modules in their order and the registry's host and user
    // name; not the password, the values or the catalog.
    std::string fingerprint(const Context& context) const override;

private:
    catalog::Bundle catalog_;
    Run run_;
    checks::Http01Environment http01_;
    // Locked on every use, so the const executor may hand it out.
    std::shared_ptr<DeploymentCache> cache_ = std::make_shared<DeploymentCache>();
};

}  // namespace installer_commons::engine::bundle

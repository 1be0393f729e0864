#pragma once
// One module onto the cluster the run has reached, in fixed phases: helm
// client, record of the module, registry credentials and login,
// repositories (found by URL, whatever name helm knows them under), chart
// checks, namespaces, operators, chart secrets, charts, chart counters. The
// first failure ends the call with an error naming its phase; nothing done
// before it is undone, and the module stays recorded as installed.

#include <functional>
#include <stop_token>

#include "commons/base/error.h"
#include "commons/base/process.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/context.h"

namespace installer_commons::engine::bundle {

// The cluster-side steps a module needs besides helm. An empty hook fails
// the module when it has work for it: a module must never be reported
// deployed with a namespace, operator or secret left out.
struct ModuleDeployHooks {
    std::function<base::Status(const std::string& namespace_name, Context& context)> ensure_namespace;
    std::function<base::Status(const catalog::Operator& op, Context& context)> apply_operator;
    // Called only when a chart of the module names a secret provider.
    std::function<base::Status(const catalog::BundleDeployer& entry, Context& context)> create_chart_secrets;
    // The real process runner when not given.
    base::ProcessRunner* runner = nullptr;
};

// `entry` carries the bundle values in its run-time `values`.
base::Status deploy_module(const catalog::BundleDeployer& entry, Context& context, const ModuleDeployHooks& hooks,
                           std::stop_token stop = {});

}  // namespace installer_commons::engine::bundle

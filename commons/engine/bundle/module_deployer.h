#pragma once
// One module onto the cluster the run has reached, in fixed phases: helm
// client, record of the module, registry credentials and login,
// repositories (found by URL, whatever name helm knows them under), chart
// checks, namespaces, operators, chart secrets, charts, chart counters. The
// first failure ends the call with an error naming its phase; nothing done
// before it is undone, and the module stays recorded as installed.

#include <stop_token>

#include "commons/base/error.h"
#include "commons/engine/bundle/cluster_writes.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine::bundle {

// Each chart's values are made from `values`, the install's, as the chart
// deploys. Helm runs on the context's process runner; namespaces, operators
// and chart secrets are written through `writes`.
base::Status deploy_module(const catalog::BundleDeployer& entry, catalog::InstallValues& values, Context& context,
                           ClusterWrites& writes, std::stop_token stop = {});

}  // namespace installer_commons::engine::bundle

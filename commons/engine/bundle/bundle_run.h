#pragma once
// The body of the "Bundle" step: renders the catalog for the deployment
// domain, puts the value and secret providers into the context, and deploys
// the selected modules in install order one at a time, each announced as
// started and then completed or failed. The first failing module ends the
// run with its error; modules deployed before it stay deployed and recorded.

#include <stop_token>

#include "commons/base/error.h"
#include "commons/engine/bundle/module_deployer.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine::bundle {

base::Status run_bundle(const catalog::Bundle& catalog, Context& context, std::stop_token stop, ClusterWrites& writes);

// The same writing on the run's cluster, the form the executor tree holds.
base::Status run_bundle(const catalog::Bundle& catalog, Context& context, std::stop_token stop);

}  // namespace installer_commons::engine::bundle

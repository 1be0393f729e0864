#pragma once
// The resource probe of every machine the operator listed, all at once.

#include "commons/base/error.h"
#include "commons/remote/probe/socket_address.h"
#include "commons/remote/probe/vm.h"

#include <functional>
#include <map>
#include <stop_token>
#include <vector>

namespace installer_commons::remote::probe {

using ProbeResults = std::map<SocketAddress, base::Result<VmResources>>;

// One probe per target, all running at the same time, so the answer comes
// about one time limit after the slowest machine's key was decoded whatever
// their number. Each runs on a thread of its own, kept a while afterwards for
// the next probe. Results are taken as the probes finish; of two targets with
// the same address the one that finishes later decides. A failed probe is an
// error in the map; the call fails only when a probe task itself breaks,
// which cancels the others.
base::Result<ProbeResults> fetch_all_vm_resources(std::vector<VmProbeTarget> targets, const ProbeSettings& settings);

// The same fan-out over any probe of one target (tests hand in scripted ones).
using ProbeFunction = std::function<ProbeOutcome(VmProbeTarget, std::stop_token)>;
base::Result<ProbeResults> fetch_all_with(std::vector<VmProbeTarget> targets, const ProbeFunction& probe);

}  // namespace installer_commons::remote::probe

#include "commons/remote/probe/vm_cluster.h"

#include "commons/base/concurrency.h"

#include <exception>

namespace installer_commons::remote::probe {

base::Result<ProbeResults> fetch_all_with(std::vector<VmProbeTarget> targets, const ProbeFunction& probe) {
    ProbeResults results;
    if (targets.empty()) return results;
    base::JoinSet<ProbeOutcome> tasks;
    for (auto& target : targets) {
        tasks.spawn([&probe, target = std::move(target)](std::stop_token stop) mutable {
            return probe(std::move(target), std::move(stop));
        });
    }
    while (!tasks.empty()) {
        try {
            auto outcome = tasks.next(base::Deadline::never());
            if (!outcome) break;
            results.insert_or_assign(outcome->address, std::move(outcome->resources));
        } catch (const std::exception& fault) {
            // Dropping the set cancels the probes still running.
            return base::fail(std::string("resource probe task failed: ") + fault.what());
        } catch (...) {
            return base::fail("resource probe task failed");
        }
    }
    return results;
}

base::Result<ProbeResults> fetch_all_vm_resources(std::vector<VmProbeTarget> targets, const ProbeSettings& settings) {
    ProbeKeys keys;
    return fetch_all_with(std::move(targets), [&settings, &keys](VmProbeTarget target, std::stop_token stop) {
        return fetch_vm_resources(std::move(target), settings, keys, std::move(stop));
    });
}

}  // namespace installer_commons::remote::probe

#pragma once
// The releases helm reports as deployed, as the chart forecast found them
// before a run: the module deployment's duration estimate counts a chart found
// here as already deployed.

#include <set>
#include <string>
#include <tuple>

namespace installer_commons::context {

// One deployed release as helm lists it.
struct HelmListEntry {
    std::string name;
    std::string namespace_name;
    // Chart name and version joined by "-", as helm lists it.
    std::string chart;

    // Two entries are the same release of a chart when namespace and chart
    // agree; the release name is not compared.
    friend bool operator<(const HelmListEntry& a, const HelmListEntry& b) {
        return std::tie(a.namespace_name, a.chart) < std::tie(b.namespace_name, b.chart);
    }
    friend bool operator==(const HelmListEntry& a, const HelmListEntry& b) {
        return a.namespace_name == b.namespace_name && a.chart == b.chart;
    }
};

using DeployedCharts = std::set<HelmListEntry>;

}  // namespace installer_commons::context

#pragma once
// The releases helm reports as deployed, as the chart forecast found them
// before a run: the module deployment's duration estimate counts a chart found
// here as already deployed.

#include <set>
#include <string>
#include <tuple>

namespace installer_commons::engine::helm {

// One element of helm's release list.
struct HelmListEntry {
    std::string name;
    std::string namespace_name;
    // Chart name and version joined by "-", as helm lists it.
    std::string chart;
    friend bool operator==(const HelmListEntry&, const HelmListEntry&) = default;
};

// One deployed chart, copied from a release of the list.
struct DeployedChart {
    std::string name;
    std::string chart;
    std::string namespace_name;

    static DeployedChart from(const HelmListEntry& entry) { return {entry.name, entry.chart, entry.namespace_name}; }

    // Two releases of the same chart version in one namespace are one
    // deployed chart: the release name is not compared, so a lookup by
    // namespace and chart finds it.
    friend bool operator<(const DeployedChart& a, const DeployedChart& b) {
        return std::tie(a.namespace_name, a.chart) < std::tie(b.namespace_name, b.chart);
    }
    friend bool operator==(const DeployedChart& a, const DeployedChart& b) {
        return a.namespace_name == b.namespace_name && a.chart == b.chart;
    }
};

using DeployedCharts = std::set<DeployedChart>;

}  // namespace installer_commons::engine::helm

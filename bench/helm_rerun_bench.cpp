// A rerun of a bundle whose releases are all deployed at the same versions
// with the same values must not install or upgrade anything. Deploys a set
// of charts through the stand-in helm, deploys them again, and counts the
// install and upgrade runs of the second pass from the stand-in's log.
//
//   helm_rerun_bench [charts]   (default 20)

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "commons/base/heap_policy.h"
#include "commons/engine/helm/helm_client.h"
#include "tests/support/tool_stand_in.h"

using namespace installer_commons;
using engine::helm::HelmClient;
using engine::helm::HelmRelease;

namespace {

std::vector<engine::catalog::Chart> charts(int count) {
    std::vector<engine::catalog::Chart> made;
    for (int i = 0; i < count; ++i) {
        engine::catalog::Chart chart;
        chart.name = fmt::format("chart-{}", i);
        chart.version = fmt::format("1.{}.0", i);
        chart.location = {engine::catalog::ChartLocation::Repository{
            platform::url::Url::parse("https://charts.example.org/stable").value()}};
        chart.namespace_ = fmt::format("ns-{}", i % 4);
        chart.values = nlohmann::json{{"replicas", i % 3 + 1},
                                      {"image", {{"tag", fmt::format("v{}", i)}}},
                                      {"ratio", 0.5},
                                      {"flags", {true, false}}};
        made.push_back(std::move(chart));
    }
    return made;
}

// Deploys every chart; answers the number of charts whose release existed.
int deploy_all(const HelmClient& helm, const std::vector<engine::catalog::Chart>& all) {
    int existed = 0;
    for (const auto& chart : all) {
        auto release = HelmRelease::from_chart(chart).value();
        release.repository_name = "stable";
        auto deployed = helm.deploy_chart(std::move(release));
        if (!deployed) {
            fmt::print(stderr, "deploy of {} failed: {}\n", chart.name, deployed.error().message());
            std::exit(1);
        }
        existed += *deployed ? 1 : 0;
    }
    return existed;
}

std::size_t changes(const installer_tests::ToolStandIns& tools) {
    std::size_t count = 0;
    for (const auto& call : tools.calls()) {
        auto args = installer_tests::without_context(call.args);
        if (!args.empty() && (args[0] == "install" || args[0] == "upgrade")) ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    int count = argc > 1 ? std::atoi(argv[1]) : 20;
    installer_tests::ToolStandIns tools;
    auto helm = HelmClient::create({tools.folder() / "kubeconfig", "bench", nullptr}).value();
    auto all = charts(count);

    auto first_start = std::chrono::steady_clock::now();
    deploy_all(helm, all);
    auto first = std::chrono::steady_clock::now() - first_start;
    fmt::print("first run:  {} charts, {} install/upgrade calls, {} ms\n", count, changes(tools),
               std::chrono::duration_cast<std::chrono::milliseconds>(first).count());

    tools.clear_calls();
    auto rerun_start = std::chrono::steady_clock::now();
    int existed = deploy_all(helm, all);
    auto rerun = std::chrono::steady_clock::now() - rerun_start;
    auto rerun_changes = changes(tools);
    fmt::print("rerun:      {} charts ({} already deployed), {} install/upgrade calls, {} helm runs, {} ms\n", count,
               existed, rerun_changes, tools.calls().size(),
               std::chrono::duration_cast<std::chrono::milliseconds>(rerun).count());
    return rerun_changes == 0 ? 0 : 1;
}

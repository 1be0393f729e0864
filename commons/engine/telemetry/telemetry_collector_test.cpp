/*
 * Checks a telemetry collector by feeding it through its record functions and comparing what it
 * hands back with whole expected values. Steps, the failure fields and the facts come out through
 * snapshot(), while the chart counters are read by a call of their own, so the two are compared
 * separately. Each test builds its own collector, so no state passes between tests. One test
 * writes from several threads and reads only after they have ended.
 */
#include "commons/engine/telemetry/telemetry_collector.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace installer_commons::engine::telemetry {
namespace {

// A skipped step never ran, so it carries no duration at all instead of a zero one.
StepRecord skipped(std::string id, std::string name) {
    return {.duration_ms = std::nullopt, .id = std::move(id), .name = std::move(name), .outcome = StepOutcome::skipped};
}

TEST(TelemetryCollector, StartsEmpty) {
    TelemetryCollector collector;
    const auto event = collector.snapshot();
    EXPECT_EQ(event, TelemetryEvent{});
    EXPECT_TRUE(event.steps.empty());
    EXPECT_FALSE(event.failed_step);
    EXPECT_FALSE(event.error_category);
    EXPECT_EQ(event.deployment_id, "");
    EXPECT_EQ(collector.chart_counters(), ChartCounters{});
}

TEST(TelemetryCollector, FailedRunThenRetryKeepsEveryRecordAndTheFirstFailure) {
    TelemetryCollector collector;
    collector.record_step(skipped("vm", "Provision Virtual Machines"));
    collector.record_failure("k8s", "Kubernetes Cluster Provisioning", "kubernetes_provisioning", 1500);
    // The retry reuses the id "k8s" and succeeds. It must add a third record, not overwrite the
    // failed one, and it must not clear the failure fields.
    collector.record_step(
        {.duration_ms = 20, .id = "k8s", .name = "Kubernetes Cluster Provisioning", .outcome = StepOutcome::completed});

    const auto event = collector.snapshot();
    // An assertion, not an expectation: with fewer records the indexing below would run past the
    // end.
    ASSERT_EQ(event.steps.size(), 3u);
    EXPECT_EQ(event.steps[1], (StepRecord{.duration_ms = 1500,
                                          .id = "k8s",
                                          .name = "Kubernetes Cluster Provisioning",
                                          .error_category = "kubernetes_provisioning",
                                          .outcome = StepOutcome::failed}));
    EXPECT_EQ(event.steps[2].outcome, StepOutcome::completed);
    // The failed step is reported by its display name, not by its id "k8s".
    EXPECT_EQ(event.failed_step, "Kubernetes Cluster Provisioning");
    EXPECT_EQ(event.error_category, "kubernetes_provisioning");
}

TEST(TelemetryCollector, LaterFailureReplacesTheFailedStep) {
    TelemetryCollector collector;
    collector.record_failure("vm", "Provision Virtual Machines", "vm_provisioning", std::nullopt);
    collector.record_failure("bundle", "Bundle", "state_store", 3);
    const auto event = collector.snapshot();
    EXPECT_EQ(event.failed_step, "Bundle");
    EXPECT_EQ(event.error_category, "state_store");
    // A failure recorded without a duration keeps it empty, so it can be told from one that took 0
    // ms.
    EXPECT_FALSE(event.steps[0].duration_ms);
}

TEST(TelemetryCollector, OutcomeNames) {
    EXPECT_EQ(to_string(StepOutcome::completed), "completed");
    EXPECT_EQ(to_string(StepOutcome::skipped), "skipped");
    EXPECT_EQ(to_string(StepOutcome::failed), "failed");
}

TEST(TelemetryCollector, ChartCountersStayOutsideTheEvent) {
    TelemetryCollector collector;
    collector.record_chart_deployed(false);
    collector.record_chart_deployed(true);
    collector.record_chart_deployed(true);
    // One call with false and two with true: `deployed` counts all three calls, `already_existing`
    // just the two.
    EXPECT_EQ(collector.chart_counters(), (ChartCounters{.deployed = 3, .already_existing = 2}));
    EXPECT_EQ(collector.snapshot(), TelemetryEvent{});
}

TEST(TelemetryCollector, RecordsFromManyThreadsAreAllKept) {
    TelemetryCollector collector;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                collector.record_step(skipped("vm", "Provision Virtual Machines"));
                collector.record_chart_deployed(i % 2 == 0);
            }
        });
    // Destroying a jthread joins it, so after this line no writer is left and the totals are
    // final: 4 threads times 250 rounds is 1000 steps. The even values of i are 125 in each
    // thread, which gives 500 charts already existing.
    threads.clear();
    EXPECT_EQ(collector.snapshot().steps.size(), 1000u);
    EXPECT_EQ(collector.chart_counters(), (ChartCounters{.deployed = 1000, .already_existing = 500}));
}

TEST(TelemetryCollector, DeploymentIdAndFactsWrittenUnderTheLock) {
    TelemetryCollector collector;
    collector.set_deployment_id("6f1c0f5e-0000-4000-8000-000000000000");
    collector.with_event([](TelemetryEvent& event) { event.domain = "example.org"; });
    const auto event = collector.snapshot();
    EXPECT_EQ(event.deployment_id, "6f1c0f5e-0000-4000-8000-000000000000");
    EXPECT_EQ(event.domain, "example.org");
}

}  // namespace
}  // namespace installer_commons::engine::telemetry

/*
 * Fixes the names and numbers of the status values and the contents of the events that the two
 * emit helpers build. A recording sink stores what it is given, so the tests look at the finished
 * events and not at the calls. The failure test first pins down the three text forms of an error
 * and then uses two of them as the expected event fields.
 */
#include "commons/engine/core/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "commons/base/error.h"

namespace installer_commons::engine {
namespace {

class RecordingSink : public ProgressSink {
public:
    void emit(ProgressEvent event) override { events.push_back(std::move(event)); }
    std::vector<ProgressEvent> events;
};

TEST(ProgressStatus, WireNamesAndValues) {
    const std::pair<ProgressStatus, std::string_view> cases[] = {
        {ProgressStatus::pending, "pending"},     {ProgressStatus::started, "started"},
        {ProgressStatus::completed, "completed"}, {ProgressStatus::failed, "failed"},
        {ProgressStatus::skipped, "skipped"},
    };
    std::uint8_t value = 0;
    // The counter ties each row to its number, so the rows must stay in numeric order from pending
    // at 0 to skipped at 4.
    for (const auto& [status, name] : cases) {
        EXPECT_EQ(to_string(status), name);
        EXPECT_EQ(static_cast<std::uint8_t>(status), value++);
    }
}

TEST(EmitProgress, CopiesIdAndTitleIntoANewEvent) {
    RecordingSink sink;
    std::string id = "vm";
    emit_progress(sink, id, "Provision Virtual Machines", ProgressStatus::pending, std::nullopt, std::nullopt, 300);
    emit_progress(sink, id, "Provision Virtual Machines", ProgressStatus::started);
    // Changing the caller's string after the calls proves that the recorded events do not refer to
    // it.
    id = "changed";
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0],
              (ProgressEvent{
                  .id = "vm", .name = "Provision Virtual Machines", .status = ProgressStatus::pending, .weight = 300}));
    EXPECT_EQ(sink.events[1].id, "vm");
    EXPECT_EQ(sink.events[1].status, ProgressStatus::started);
    EXPECT_FALSE(sink.events[1].error || sink.events[1].detail || sink.events[1].weight);
}

TEST(EmitFailure, CarriesTheShortFormAsErrorAndTheReportAsDetail) {
    // Each context wraps the error before it, so the one added last is the short text, and the
    // original message comes last in the chain and in the numbered causes.
    base::Error error = base::Error("connection refused")
                            .context("Failed to connect to 10.0.0.5:22")
                            .context("Node connectivity check failed");
    // The three forms of an error with two causes.
    EXPECT_EQ(error.short_text(), "Node connectivity check failed");
    EXPECT_EQ(error.chained_text(),
              "Node connectivity check failed: Failed to connect to 10.0.0.5:22: connection refused");
    EXPECT_EQ(error.report_text(),
              "Node connectivity check failed\n"
              "\n"
              "Caused by:\n"
              "    0: Failed to connect to 10.0.0.5:22\n"
              "    1: connection refused");

    RecordingSink sink;
    emit_failure(sink, "k8s", "Kubernetes Cluster Provisioning", error);
    ASSERT_EQ(sink.events.size(), 1u);
    const ProgressEvent& event = sink.events[0];
    EXPECT_EQ(event.status, ProgressStatus::failed);
    EXPECT_EQ(event.error, error.short_text());
    EXPECT_EQ(event.detail, error.report_text());
    EXPECT_FALSE(event.weight.has_value());
}

}  // namespace
}  // namespace installer_commons::engine

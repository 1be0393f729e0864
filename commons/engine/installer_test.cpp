/*
 * Drives Installer::run over scripted executors and checks what a run leaves behind: stored state,
 * progress events, telemetry records and log lines. Each FakeExecutor plays a FakeScript and notes
 * its calls in a shared journal, so a test adjusts a script, starts an installer and then reads
 * what was called and in what order. Persistence is real, a FileStore over a temporary directory,
 * behind a wrapper that fails on request. Starting a second installer over the same directory
 * plays a new program start, which is how the resume tests work. The last test stands apart and
 * checks the order in which SharedInstaller serves its waiters.
 */
#include "commons/engine/installer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/engine/core/sequence.h"
#include "commons/engine/shared_installer.h"
#include "commons/engine/store/file_store.h"
#include "commons/engine/vm_provisioning/vm_sequence.h"
#include "tests/support/fake_executor.h"

namespace installer_commons::engine {
namespace {

namespace fs = std::filesystem;
using installer_tests::FakeExecutor;
using installer_tests::FakeScript;
using installer_tests::Journal;
using installer_tests::RecordingSink;
using store::FileStore;
using store::Meta;
using store::RunStatus;
using store::RunView;
using telemetry::StepOutcome;
using telemetry::StepRecord;

// The log target of the run loop's own lines, used to tell them from lines logged elsewhere.
constexpr std::string_view loop_target = "installer_commons::installer::installer";

// The real file store, with failures scripted per operation.
class ScriptedStore final : public store::StateStore {
public:
    // Shares the file store with the fixture, so a test can read or clear the state directly
    // without meeting the scripted failures.
    explicit ScriptedStore(std::shared_ptr<FileStore> files) : files_(std::move(files)) {}

    std::string debug() const override { return files_->debug(); }
    base::Status save(const RunView& run) override {
        // The count goes up before the comparison, so saves are numbered from 1 and failed ones
        // count too. A scripted failure returns before the files are touched, leaving on disk what
        // the save before it wrote.
        if (++saves == fail_save_number) return base::fail("disk full");
        return files_->save(run);
    }
    base::Result<std::optional<Meta>> load() override { return files_->load(); }
    base::Result<bool> exists() override { return files_->exists(); }
    base::Status clear() override { return files_->clear(); }
    base::Status mark_completed(const RunView& run) override {
        // The status on disk then stays what the last save made it.
        if (fail_marks) return base::fail("read-only file system");
        return files_->mark_completed(run);
    }
    base::Status mark_failed(const RunView& run) override {
        if (fail_marks) return base::fail("read-only file system");
        return files_->mark_failed(run);
    }
    base::Result<std::string> deployment_id() override { return files_->deployment_id(); }

    int saves = 0;
    // Number of the one save that fails; 0 matches none, because the first save is already number
    // 1.
    int fail_save_number = 0;
    bool fail_marks = false;

private:
    std::shared_ptr<FileStore> files_;
};

// Leaves error and detail unset, so comparing with it also proves that the event carries neither.
ProgressEvent event(std::string id, std::string name, ProgressStatus status) {
    return {.id = std::move(id), .name = std::move(name), .status = status};
}

// The duration is empty for a step that never ran, which differs from 0 for one that ran while the
// clock stood still. The error category stays unset, so an equal record has none.
StepRecord record(std::string id, std::string name, StepOutcome outcome, std::optional<std::uint64_t> duration) {
    return {.duration_ms = duration, .id = std::move(id), .name = std::move(name), .outcome = outcome};
}

// State directory, collector, sink and journal belong to the fixture rather than to an installer,
// so successive runs in one test add to them unless they are reset.
class InstallerTest : public ::testing::Test {
protected:
    InstallerTest() {
        vm->name = "Provision Virtual Machines";
        vm->id = "vm";
        k8s->name = "Kubernetes Cluster Provisioning";
        k8s->id = "k8s";
        // The fingerprints depend on this name: tests change it to make a completed step stop
        // matching.
        config.settings.name = "demo";
        config.install_steps = {config::InstallStep::vm, config::InstallStep::k8s};
    }

    // A new installer over the state directory, as a new program start would
    // build it: the persisted run (if any) restored into a fresh context.
    Installer start(std::vector<std::shared_ptr<FakeScript>> scripts = {}) {
        if (scripts.empty()) scripts = {vm, k8s};
        Context context(config, dir.string());
        // Read through the file store, not the scripted one, so building an installer never uses
        // up a scripted failure.
        auto stored = files->load();
        EXPECT_TRUE(stored) << stored.error().report_text();
        // Brings back the fingerprints of the earlier run. The fixture's current config has to
        // remain in force, or a changed one could not be told from the stored one.
        if (stored && *stored) context.restore(**stored);
        context.progress = sink;
        std::vector<std::unique_ptr<Executor>> tree;
        // The script is shared, not copied, so a test can still change it after this. The journal
        // pointer is the one held now; replacing the fixture's journal affects later starts only.
        for (auto& script : scripts) tree.push_back(std::make_unique<FakeExecutor>(script, journal));
        return Installer(std::move(context), std::move(tree), store, telemetry, clock);
    }

    Meta stored() {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns one. An empty Meta is handed back instead, and the test is
        // already marked as failed.
        auto meta = files->load();
        EXPECT_TRUE(meta && *meta);
        return meta && *meta ? **meta : Meta{};
    }

    std::string fingerprint_of(const std::shared_ptr<FakeScript>& script) {
        // Computed from the fixture's config as it is at the time of the call, so after a change
        // it no longer gives the stored value. The null journal keeps this call out of the test's
        // own record.
        Context context(config, dir.string());
        return FakeExecutor(script, nullptr).fingerprint(context);
    }

    // The first run of a resumable pair: vm succeeds, k8s fails.
    void run_failing_at_k8s() {
        // Puts the failing action in place and keeps the script's own one, which is restored below
        // so that the next run can succeed.
        auto action = std::exchange(k8s->action, [](Context&) -> base::Status { return base::fail("boom"); });
        auto first = start();
        ASSERT_FALSE(first.run());
        k8s->action = std::move(action);
        // Events and journal start afresh, so a test sees only its second run. The collector and
        // the store's save count are not reset: telemetry records of this first run stay in front
        // of the later ones.
        sink->clear();
        journal = std::make_shared<Journal>();
    }

    // Declaration order matters from here on: dir is derived from root, files from dir and clock,
    // and store from files, and members are initialized in the order they are declared.
    base::TempDir root = base::TempDir::create("installer-test-").value();
    // Only the parent exists at this point. The first start() therefore loads from a directory
    // that is not there, which must count as no stored run and not as an error.
    fs::path dir = root.path() / "state";
    // Moves only when a test advances it, which makes step durations exact.
    base::FakeClock clock;
    std::shared_ptr<FileStore> files = std::make_shared<FileStore>(dir.string(), base::Environment{}, clock);
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>(files);
    std::shared_ptr<telemetry::TelemetryCollector> telemetry = std::make_shared<telemetry::TelemetryCollector>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakeScript> vm = std::make_shared<FakeScript>();
    std::shared_ptr<FakeScript> k8s = std::make_shared<FakeScript>();
    config::Config config;
};

TEST_F(InstallerTest, FullRunStoresAFingerprintAfterEachSuccessAndEndsCompleted) {
    vm->action = [this](Context&) -> base::Status {
        // Time passes only inside vm, so its record shows 1500 ms and that of k8s shows 0.
        clock.advance(std::chrono::milliseconds(1500));
        return {};
    };
    std::optional<Meta> seen_by_k8s;
    k8s->action = [&](Context&) -> base::Status {
        // Reads the disk while k8s is running, which proves that the fingerprint of vm was saved
        // before the next executor began and not at the end of the run.
        seen_by_k8s = stored();
        return {};
    };
    auto installer = start();
    base::log::CaptureSink logs;

    ASSERT_TRUE(installer.run());

    ASSERT_TRUE(seen_by_k8s);
    EXPECT_EQ(seen_by_k8s->status, RunStatus::in_progress);
    EXPECT_EQ(seen_by_k8s->completed_steps_hashes, (store::StepHashes{{"vm", fingerprint_of(vm)}}));
    EXPECT_EQ(seen_by_k8s->saved_config, config);

    const auto after = stored();
    EXPECT_EQ(after.status, RunStatus::completed);
    // Completing a run drops the fingerprints on disk and in memory, so a later run executes the
    // steps again instead of skipping them.
    EXPECT_TRUE(after.completed_steps_hashes.empty());
    EXPECT_TRUE(installer.context().completed_steps_hashes.empty());

    EXPECT_EQ(sink->events(), (std::vector<ProgressEvent>{
                                  event("vm", "Provision Virtual Machines", ProgressStatus::started),
                                  event("vm", "Provision Virtual Machines", ProgressStatus::completed),
                                  event("k8s", "Kubernetes Cluster Provisioning", ProgressStatus::started),
                                  event("k8s", "Kubernetes Cluster Provisioning", ProgressStatus::completed),
                              }));
    EXPECT_EQ(telemetry->snapshot().steps,
              (std::vector<StepRecord>{
                  record("vm", "Provision Virtual Machines", StepOutcome::completed, 1500),
                  record("k8s", "Kubernetes Cluster Provisioning", StepOutcome::completed, 0),
              }));
    EXPECT_EQ(logs.matching("Executor: Provision Virtual Machines started").at(0).target, loop_target);
    EXPECT_EQ(logs.matching("Executor: Kubernetes Cluster Provisioning started").size(), 1u);
    // One save before the loop and one after each completed step.
    EXPECT_EQ(store->saves, 3);
}

TEST_F(InstallerTest, FailureOfTheSecondExecutorLeavesFailedWithOneFingerprint) {
    k8s->action = [](Context&) -> base::Status {
        return std::unexpected(base::Error("connection refused").context("Node 10.0.0.2 unreachable"));
    };
    auto installer = start();
    base::log::CaptureSink logs;

    auto result = installer.run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), InstallerErrorKind::kubernetes_provisioning);
    EXPECT_EQ(to_string(result.error()), "kubernetes provisioning: Node 10.0.0.2 unreachable");

    const auto after = stored();
    EXPECT_EQ(after.status, RunStatus::failed);
    // A failed run keeps the fingerprints of the steps before the failure; a rerun needs them to
    // skip those steps. The failed step itself gets none.
    EXPECT_EQ(after.completed_steps_hashes, (store::StepHashes{{"vm", fingerprint_of(vm)}}));

    const auto events = sink->events();
    ASSERT_EQ(events.size(), 4u);
    const base::Error failure = base::Error("connection refused").context("Node 10.0.0.2 unreachable");
    EXPECT_EQ(events[3], (ProgressEvent{.id = "k8s",
                                        .name = "Kubernetes Cluster Provisioning",
                                        .status = ProgressStatus::failed,
                                        .error = "Node 10.0.0.2 unreachable",
                                        .detail = failure.report_text()}));
    EXPECT_NE(events[3].detail->find("Caused by:"), std::string::npos);

    const auto facts = telemetry->snapshot();
    ASSERT_EQ(facts.steps.size(), 2u);
    // The step did run, so it has a duration, 0 because the clock stood still, along with the
    // category of its error.
    EXPECT_EQ(facts.steps[1], (StepRecord{.duration_ms = 0,
                                          .id = "k8s",
                                          .name = "Kubernetes Cluster Provisioning",
                                          .error_category = "kubernetes_provisioning",
                                          .outcome = StepOutcome::failed}));
    EXPECT_EQ(facts.failed_step, "Kubernetes Cluster Provisioning");

    auto lines = logs.matching("Executor 'Kubernetes Cluster Provisioning' failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::log::Level::error);
    EXPECT_EQ(lines[0].target, loop_target);
    EXPECT_EQ(lines[0].text,
              "Executor 'Kubernetes Cluster Provisioning' failed: Node 10.0.0.2 unreachable: connection refused");
}

TEST_F(InstallerTest, RerunWithEqualInputsSkipsTheCompletedExecutor) {
    // With steps listed, skipping vm is reported as one completed event for each of them, and no
    // event carries the id vm itself.
    vm->steps = std::vector<StepInfo>{{"vm-a", "Create machines", 300}, {"vm-b", "Check machines", 15}};
    run_failing_at_k8s();
    auto installer = start();
    base::log::CaptureSink logs;

    ASSERT_TRUE(installer.run());

    EXPECT_EQ(journal->of("execute"), (std::vector<std::string>{"Kubernetes Cluster Provisioning"}));
    EXPECT_EQ(sink->events(), (std::vector<ProgressEvent>{
                                  event("vm-a", "Create machines", ProgressStatus::completed),
                                  event("vm-b", "Check machines", ProgressStatus::completed),
                                  event("k8s", "Kubernetes Cluster Provisioning", ProgressStatus::started),
                                  event("k8s", "Kubernetes Cluster Provisioning", ProgressStatus::completed),
                              }));
    const auto steps = telemetry->snapshot().steps;
    ASSERT_EQ(steps.size(), 4u);  // both runs accumulate
    // Entries 0 and 1 belong to the first run. Telemetry calls the step skipped even though the
    // progress events show it as completed.
    EXPECT_EQ(steps[2], record("vm", "Provision Virtual Machines", StepOutcome::skipped, std::nullopt));
    EXPECT_EQ(steps[3], record("k8s", "Kubernetes Cluster Provisioning", StepOutcome::completed, 0));
    EXPECT_EQ(
        logs.matching("Executor: Provision Virtual Machines already completed with matching config, skipping").size(),
        1u);
    EXPECT_EQ(stored().status, RunStatus::completed);
}

TEST_F(InstallerTest, RerunWithChangedInputsRefusesAndLeavesTheRunInProgress) {
    run_failing_at_k8s();
    // Enough to give vm another fingerprint than the one stored by the failed run.
    config.settings.name = "changed";
    auto installer = start();
    base::log::CaptureSink logs;

    auto result = installer.run();

    ASSERT_FALSE(result);
    const std::string text =
        "Executor 'Provision Virtual Machines' already completed in a previous run but the configuration has "
        "changed. Completed steps cannot be re-run automatically. Please use old values or remove the state "
        "directory for fresh installation.";
    EXPECT_EQ(result.error().kind(), InstallerErrorKind::vm_provisioning);
    EXPECT_EQ(to_string(result.error()), "vm provisioning: " + text);
    EXPECT_TRUE(journal->of("execute").empty());
    // The fingerprint is compared before applicability is asked, so a refused executor is not
    // called for either.
    EXPECT_TRUE(journal->of("is_applicable").empty());
    // The failed event comes alone, with no started before it, because the executor was never
    // begun.
    EXPECT_EQ(sink->events(), (std::vector<ProgressEvent>{{.id = "vm",
                                                           .name = "Provision Virtual Machines",
                                                           .status = ProgressStatus::failed,
                                                           .error = text,
                                                           .detail = text}}));
    const auto facts = telemetry->snapshot();
    // No duration, in contrast to a step that ran and failed.
    EXPECT_EQ(facts.steps.back(), (StepRecord{.duration_ms = std::nullopt,
                                              .id = "vm",
                                              .name = "Provision Virtual Machines",
                                              .error_category = "vm_provisioning",
                                              .outcome = StepOutcome::failed}));
    const auto after = stored();
    // The earlier run had ended as failed. The save at the start of this one set the status back
    // to in progress, and a refusal, unlike a failed execution, does not mark the run as failed.
    EXPECT_EQ(after.status, RunStatus::in_progress);
    EXPECT_EQ(after.completed_steps_hashes.size(), 1u);
    for (const auto& line : logs.records()) EXPECT_NE(line.target, loop_target) << line.text;
}

TEST_F(InstallerTest, ASelfReportingExecutorGetsNoEventsFromTheLoopWhenItRuns) {
    // The loop now leaves the events to the executor: the two sent by the action appear, and none
    // with the id k8s. The loop still reports vm as usual.
    k8s->own_progress = true;
    k8s->action = [](Context& context) -> base::Status {
        emit_progress(*context.progress, "module-1", "Installing Keycloak", ProgressStatus::started);
        emit_progress(*context.progress, "module-1", "Installing Keycloak", ProgressStatus::completed);
        return {};
    };
    ASSERT_TRUE(start().run());
    EXPECT_EQ(sink->events(), (std::vector<ProgressEvent>{
                                  event("vm", "Provision Virtual Machines", ProgressStatus::started),
                                  event("vm", "Provision Virtual Machines", ProgressStatus::completed),
                                  event("module-1", "Installing Keycloak", ProgressStatus::started),
                                  event("module-1", "Installing Keycloak", ProgressStatus::completed),
                              }));
}

TEST_F(InstallerTest, ASelfReportingExecutorThatFailsIsStillRecordedAndMarked) {
    k8s->own_progress = true;
    k8s->action = [](Context&) -> base::Status { return base::fail("chart rejected"); };
    base::log::CaptureSink logs;
    auto result = start().run();
    ASSERT_FALSE(result);
    // Not even the failure is reported by the loop, since the executor answers for its own events.
    // Telemetry, the stored status and the error log do not depend on that setting.
    for (const auto& e : sink->events()) EXPECT_NE(e.id, "k8s");
    EXPECT_EQ(telemetry->snapshot().steps.back().outcome, StepOutcome::failed);
    EXPECT_EQ(stored().status, RunStatus::failed);
    EXPECT_EQ(logs.matching("Executor 'Kubernetes Cluster Provisioning' failed: chart rejected").size(), 1u);
}

TEST_F(InstallerTest, ASelfReportingExecutorSkippedOrRefusedStillGetsTheLoopsEvents) {
    // A skipped or refused executor does not run and so cannot report anything; the loop has to
    // speak for it in both cases.
    vm->own_progress = true;
    vm->steps = std::vector<StepInfo>{{"m1", "Installing A", 10}, {"m2", "Installing B", 20}};
    run_failing_at_k8s();

    ASSERT_TRUE(start().run());
    auto events = sink->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], event("m1", "Installing A", ProgressStatus::completed));
    EXPECT_EQ(events[1], event("m2", "Installing B", ProgressStatus::completed));

    // A second round, refused: the stored fingerprint no longer matches.
    run_failing_at_k8s();
    // The completed round above cleared the fingerprints. The failing run just before this line
    // stored the one of vm again, under the name "demo", and the change now contradicts it.
    config.settings.name = "changed";
    ASSERT_FALSE(start().run());
    events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "vm");
    EXPECT_EQ(events[0].status, ProgressStatus::failed);
}

TEST_F(InstallerTest, MatchingFingerprintSkipsEvenWhenNoLongerApplicable) {
    run_failing_at_k8s();
    // Were applicability asked first, vm would be omitted without an event. The match is found
    // earlier, and since no steps are listed the completed event carries the executor's own id.
    vm->applicable = false;
    ASSERT_TRUE(start().run());
    EXPECT_EQ(sink->events().front(), event("vm", "Provision Virtual Machines", ProgressStatus::completed));
}

TEST_F(InstallerTest, InapplicableExecutorIsOmittedWithARecordAndNoEvent) {
    vm->applicable = false;
    base::log::CaptureSink logs;
    ASSERT_TRUE(start().run());
    EXPECT_EQ(journal->of("execute"), (std::vector<std::string>{"Kubernetes Cluster Provisioning"}));
    EXPECT_EQ(sink->events().front().id, "k8s");
    // The record equals that of a step skipped for a matching fingerprint; the missing event and
    // the "omitted" log line make the difference.
    EXPECT_EQ(telemetry->snapshot().steps.front(),
              record("vm", "Provision Virtual Machines", StepOutcome::skipped, std::nullopt));
    EXPECT_EQ(logs.matching("Executor: Provision Virtual Machines omitted").size(), 1u);
}

TEST_F(InstallerTest, UnselectedExecutorsLeaveNoTrace) {
    auto other = std::make_shared<FakeScript>();
    other->name = "Pre-flight";
    other->id = "preflight";  // no install step has this name
    // Selection goes by id: vm is left out of the list and preflight cannot be in it. Neither is
    // even asked whether it is applicable, whereas an inapplicable executor still leaves a
    // telemetry record.
    config.install_steps = {config::InstallStep::k8s};
    base::log::CaptureSink logs;
    ASSERT_TRUE(start({vm, other, k8s}).run());
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"Kubernetes Cluster Provisioning: is_applicable",
                                                            "Kubernetes Cluster Provisioning: execute"}));
    EXPECT_EQ(telemetry->snapshot().steps.size(), 1u);
    EXPECT_TRUE(logs.matching("Provision Virtual Machines").empty());
}

TEST_F(InstallerTest, NoStepsSelectedStillSavesAndCompletes) {
    config.install_steps = {};
    ASSERT_TRUE(start().run());
    EXPECT_TRUE(journal->entries().empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(telemetry->snapshot().steps.empty());
    // The save before the loop and the final marking happen even when the loop has nothing to do.
    EXPECT_EQ(stored().status, RunStatus::completed);
}

TEST_F(InstallerTest, LaterExecutorsAreNotConsultedAfterAFailure) {
    vm->action = [](Context&) -> base::Status { return base::fail("quota exceeded"); };
    auto result = start().run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), InstallerErrorKind::vm_provisioning);
    // The whole journal is compared, so a single call to k8s, even just is_applicable, would fail
    // the test.
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"Provision Virtual Machines: is_applicable",
                                                            "Provision Virtual Machines: execute"}));
    EXPECT_EQ(telemetry->snapshot().steps.size(), 1u);
    EXPECT_TRUE(stored().completed_steps_hashes.empty());
}

TEST_F(InstallerTest, FirstSaveFailureEndsTheRunBeforeAnything) {
    // Save number 1 is the one before the loop, so the run must stop before it calls, reports or
    // records anything.
    store->fail_save_number = 1;
    base::log::CaptureSink logs;
    auto result = start().run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), InstallerErrorKind::state_store);
    EXPECT_EQ(to_string(result.error()), "state store: disk full");
    EXPECT_TRUE(journal->entries().empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(telemetry->snapshot().steps.empty());
    auto lines = logs.matching(
        "Failed to save installer state to the store: disk full. The installation state was "
        "not persisted successfully and may be incomplete or stale. Manual intervention is "
        "required before retrying: inspect or repair the state directory, or remove it to "
        "start fresh.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::log::Level::error);
}

TEST_F(InstallerTest, SaveFailureAfterASuccessKeepsTheNewFingerprintInMemoryOnly) {
    // Save 1 comes before the loop and save 2 follows the success of vm, so vm has run when the
    // failure strikes.
    store->fail_save_number = 2;
    auto installer = start();
    auto result = installer.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), InstallerErrorKind::state_store);
    EXPECT_EQ(installer.context().completed_steps_hashes.count("vm"), 1u);
    // The disk still holds what save 1 wrote, so a new start would execute vm again. The status
    // also stays in progress, because a store error is not followed by a marking as failed.
    EXPECT_TRUE(stored().completed_steps_hashes.empty());
    EXPECT_EQ(stored().status, RunStatus::in_progress);
    // The step was recorded although its fingerprint could not be saved.
    EXPECT_EQ(telemetry->snapshot().steps.size(), 1u);
    EXPECT_TRUE(journal->of("execute") == std::vector<std::string>{"Provision Virtual Machines"});
}

TEST_F(InstallerTest, StatusThatCannotBeRecorded) {
    // Saves still work and both executors succeed; only the final marking fails, and that alone
    // turns the run into an error.
    store->fail_marks = true;
    base::log::CaptureSink logs;
    auto completed = start().run();
    ASSERT_FALSE(completed);
    EXPECT_EQ(to_string(completed.error()), "state store: read-only file system");
    EXPECT_EQ(logs.matching("Failed to record completed status in store, requires manual intervention: read-only "
                            "file system")
                  .size(),
              1u);

    // A failing executor's own error wins over the status it cannot record.
    ASSERT_TRUE(files->clear());
    // The clearing just above is needed: the first run saved the fingerprints of both steps but
    // could not mark itself completed, so without it k8s would be skipped and this action would
    // never run.
    k8s->action = [](Context&) -> base::Status { return base::fail("boom"); };
    auto failed = start().run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), InstallerErrorKind::kubernetes_provisioning);
    auto warning = logs.matching("Failed to record failure status in store: read-only file system");
    ASSERT_EQ(warning.size(), 1u);
    // Only a warning, since the caller already receives the error of the executor itself.
    EXPECT_EQ(warning[0].level, base::log::Level::warn);
}

TEST_F(InstallerTest, AFailureInsideASequenceIsClassifiedByTheSequencesTitle) {
    auto create = std::make_shared<FakeScript>();
    create->name = "Terraform apply";  // a title of no area of its own
    create->action = [](Context&) -> base::Status { return base::fail("quota exceeded"); };
    auto check = std::make_shared<FakeScript>();
    check->name = "Validate provisioned VMs";
    Executors children;
    children.push_back(std::make_unique<FakeExecutor>(create, journal));
    children.push_back(std::make_unique<FakeExecutor>(check, journal));
    config.infrastructure = config::FullInstall{};
    config.install_steps = {config::InstallStep::vm};
    // Assembled by hand because start() wraps scripts in FakeExecutors only, while this tree needs
    // a real sequence at the top. The directory holds no run, so there is nothing to restore.
    Context context(config, dir.string());
    context.progress = sink;
    std::vector<std::unique_ptr<Executor>> tree;
    tree.push_back(std::make_unique<vm_provisioning::VmProvisioningSequence>(std::move(children)));
    Installer installer(std::move(context), std::move(tree), store, telemetry, clock);

    auto result = installer.run();

    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "vm provisioning: quota exceeded");
    // The event bears the id and title of the sequence, not those of the failing child. With no
    // underlying cause, detail and error are the same text.
    EXPECT_EQ(sink->events().back(), (ProgressEvent{.id = "vm",
                                                    .name = "Provision Virtual Machines",
                                                    .status = ProgressStatus::failed,
                                                    .error = "quota exceeded",
                                                    .detail = "quota exceeded"}));
    // The sequence stops at its first failing child, so the validation is never executed.
    EXPECT_TRUE(journal->of("execute") == std::vector<std::string>{"Terraform apply"});
}

TEST_F(InstallerTest, InstallerAndContextShareOneCollector) {
    auto installer = start();
    EXPECT_EQ(installer.telemetry(), telemetry);
    // start() hands the collector to the Installer only and never sets it on the context, so the
    // installer has to pass it on.
    EXPECT_EQ(installer.context().telemetry, telemetry);
}

TEST_F(InstallerTest, RunKilledBetweenTwoStepsResumesFromTheStoredState) {
    // The fast style forks the running test, so the child begins with the fixture as it stands
    // here.
    GTEST_FLAG_SET(death_test_style, "fast");
    // SIGKILL cannot be caught, so no destructor or cleanup runs and nothing remains but what was
    // already saved.
    k8s->action = [](Context&) -> base::Status {
        ::raise(SIGKILL);
        return {};
    };
    EXPECT_EXIT(
        {
            auto installer = start();
            (void)installer.run();
        },
        ::testing::KilledBySignal(SIGKILL), "");

    // The child's journal, events and telemetry vanished with it; the state directory is all that
    // the parent can see of that run.
    const auto left = stored();
    EXPECT_EQ(left.status, RunStatus::in_progress);
    EXPECT_EQ(left.completed_steps_hashes, (store::StepHashes{{"vm", fingerprint_of(vm)}}));

    // Otherwise the resumed run, which happens in this process, would kill the test itself.
    k8s->action = nullptr;
    auto resumed = start();
    EXPECT_EQ(resumed.context().completed_steps_hashes.count("vm"), 1u);
    ASSERT_TRUE(resumed.run());
    // The child's execution of vm never reached this journal, so the single entry shows that the
    // resumed run skipped vm.
    EXPECT_EQ(journal->of("execute"), (std::vector<std::string>{"Kubernetes Cluster Provisioning"}));
    EXPECT_EQ(stored().status, RunStatus::completed);
}

TEST(SharedInstaller, WaitersAreServedInTheOrderTheyAsked) {
    auto dir = base::TempDir::create("shared-installer-test-").value();
    SharedInstaller shared(Installer(Context(config::Config{}, dir.path().string()), {},
                                     std::make_shared<FileStore>(dir.path().string()),
                                     std::make_shared<telemetry::TelemetryCollector>()));
    std::mutex order_mutex;
    std::vector<int> order;
    // Holding the lock from the start makes every thread below queue up instead of getting through
    // at once.
    auto held = std::make_optional(shared.lock());
    auto waiter = [&](int number) {
        // The number is captured by value because the parameter is gone once waiter returns, while
        // the thread lives on.
        return std::jthread([&, number] {
            auto access = shared.lock();
            std::lock_guard lock(order_mutex);
            order.push_back(number);
        });
    };
    std::vector<std::jthread> threads;
    for (int number = 1; number <= 3; ++number) {
        // The next thread starts only after waiting() has counted this one, which fixes the order
        // of asking as 1, 2, 3 without relying on the scheduler.
        threads.push_back(waiter(number));
        while (shared.waiting() < static_cast<std::size_t>(number)) std::this_thread::yield();
    }
    // A deadline that has already passed must give up while the lock is held.
    EXPECT_FALSE(shared.try_lock_until(base::Deadline::after(std::chrono::milliseconds(0))));
    held.reset();
    // Destroying a jthread joins it, so all three have added their number before order is read
    // without its mutex.
    threads.clear();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace installer_commons::engine

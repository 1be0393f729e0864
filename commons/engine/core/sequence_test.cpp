/*
 * Runs sequences of scripted fake executors and checks order, omission, failure and the merged
 * reports. The fixture collects one script per child, build wraps them in executors that share one
 * journal, and the tests then compare the journal, the captured log or the returned values.
 * Scripts have to be added before build is called, since later additions do not reach a sequence
 * already built.
 */
#include "commons/engine/core/sequence.h"

#include <gtest/gtest.h>

#include "commons/base/log.h"
#include "commons/engine/core/context.h"
#include "tests/support/fake_executor.h"

namespace installer_commons::engine {
namespace {

using installer_tests::FakeExecutor;
using installer_tests::FakeScript;
using installer_tests::Journal;

// Repeats the literal of sequence.cpp, which is local to that file, so the two must be changed
// together or the log test finds no lines.
constexpr std::string_view sequence_target = "installer_commons::executors::combinators::sequence";

// A sequence with no rule of its own, for the behaviour every sequence shares.
class PlainSequence final : public Sequence {
public:
    using Sequence::Sequence;
    // Applying without condition keeps the sequence's own rule out of the results.
    bool is_applicable(const Context&) const override { return true; }
    std::string fingerprint(const Context&) const override { return fingerprint_hex({}); }
};

class SequenceTest : public ::testing::Test {
protected:
    // The returned script is shared with the fixture, so a test can go on setting it up after the
    // call. The order of the calls is the order in which the children run.
    std::shared_ptr<FakeScript> child(std::string name) {
        auto script = std::make_shared<FakeScript>();
        script->name = std::move(name);
        scripts.push_back(script);
        return script;
    }
    PlainSequence build() {
        Executors children;
        // The pointer is copied and not moved, which leaves the fixture and the tests holding the
        // same script as the executor.
        for (auto& script : scripts) children.push_back(std::make_unique<FakeExecutor>(script, journal));
        return PlainSequence("Stages", "stages", std::move(children));
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::shared_ptr<FakeScript>> scripts;
    Context context{config::Config{}, "/tmp/sequence-test"};
};

TEST_F(SequenceTest, RunsApplicableChildrenInOrderAndOmitsTheOthers) {
    child("first");
    child("second")->applicable = false;
    child("third");
    auto sequence = build();
    base::log::CaptureSink logs;

    // The empty braces make a stop token without a stop source, so a stop is never requested.
    ASSERT_TRUE(sequence.execute(context, {}));

    EXPECT_EQ(journal->of("execute"), (std::vector<std::string>{"first", "third"}));
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
        // Records of other targets are passed over, so only the sequence's own lines are compared.
        if (record.target != sequence_target) continue;
        EXPECT_EQ(record.level, base::log::Level::info);
        lines.push_back(record.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Executor: first started", "Executor: second omitted",
                                               "Executor: third started"}));
}

TEST_F(SequenceTest, AllChildrenInapplicableSucceedsWithOneOmittedLineEach) {
    child("first")->applicable = false;
    child("second")->applicable = false;
    auto sequence = build();
    base::log::CaptureSink logs;
    EXPECT_TRUE(sequence.execute(context, {}));
    EXPECT_TRUE(journal->of("execute").empty());
    EXPECT_EQ(logs.matching("omitted").size(), 2u);
}

TEST_F(SequenceTest, FirstFailureStopsItWithTheChildsErrorUnchanged) {
    // Leaves a mark in the run state, to show below that a later failure does not undo it.
    child("first")->action = [](Context& run_context) -> base::Status {
        run_context.state.kube_api_address = "10.0.0.1";
        return {};
    };
    child("second")->action = [](Context&) -> base::Status {
        return std::unexpected(base::Error("no route").context("Node 10.0.0.2 unreachable"));
    };
    child("third");
    auto sequence = build();

    auto done = sequence.execute(context, {});

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), base::Error("no route").context("Node 10.0.0.2 unreachable"));
    EXPECT_EQ(context.state.kube_api_address, "10.0.0.1");
    // The third child is not even asked whether it applies.
    for (const auto& entry : journal->entries()) EXPECT_FALSE(entry.starts_with("third")) << entry;
}

TEST_F(SequenceTest, ApplicabilityIsAskedJustBeforeEachChildRuns) {
    auto second = child("second");
    auto first = child("first");
    // The second script had to be created first, because the first one's action captures it. The
    // swap restores the intended run order.
    std::swap(scripts[0], scripts[1]);
    // Switches the second child off while the first is running. Had the sequence asked all
    // children up front, the second would still have been executed.
    first->action = [second](Context&) -> base::Status {
        second->applicable = false;
        return {};
    };
    auto sequence = build();
    ASSERT_TRUE(sequence.execute(context, {}));
    EXPECT_EQ(journal->entries(),
              (std::vector<std::string>{"first: is_applicable", "first: execute", "second: is_applicable"}));
}

TEST_F(SequenceTest, CombinesTheChildrensReports) {
    auto first = child("first");
    first->duration = 900;
    first->tools = {kubectl_requirement()};
    first->problems = std::vector<config::ConfigError>{config::ConfigError(config::ConfigErrorKind::missed_ssh_config)};
    auto second = child("second");
    second->duration = 60;
    // Not applying takes this child's 60 seconds out of the estimate but leaves its tools in the
    // list.
    second->applicable = false;
    second->tools = {helm_requirement(), kubectl_requirement()};
    auto third = child("third");
    third->duration = 1800;
    third->problems =
        std::vector<config::ConfigError>{config::ConfigError(config::ConfigErrorKind::missed_harbor_config)};
    auto sequence = build();

    // 900 + 1800 = 2700.
    EXPECT_EQ(sequence.estimated_duration(context), 2700u);
    EXPECT_EQ(sequence.steps(context), (std::vector<StepInfo>{{"stages", "Stages", 2700}}));
    // kubectl stands twice, once for the first child and once for the second, because the lists
    // are joined without removing duplicates.
    EXPECT_EQ(sequence.required_tools(),
              (std::vector<ToolRequirement>{kubectl_requirement(), helm_requirement(), kubectl_requirement()}));
    auto problems = sequence.validate(context, {});
    ASSERT_TRUE(problems);
    ASSERT_EQ(problems->size(), 2u);
    EXPECT_EQ((*problems)[0].kind, config::ConfigErrorKind::missed_ssh_config);
    EXPECT_EQ((*problems)[1].kind, config::ConfigErrorKind::missed_harbor_config);
    EXPECT_FALSE(sequence.reports_own_progress());
}

TEST_F(SequenceTest, NothingToReportIsAbsentAndNothingApplicableWeighsZero) {
    child("first")->applicable = false;
    child("second")->applicable = false;
    auto sequence = build();
    EXPECT_EQ(sequence.validate(context, {}), std::nullopt);
    EXPECT_EQ(sequence.estimated_duration(context), 0u);
    // A sequence without children gives the same absent result as one whose children find nothing.
    EXPECT_EQ(PlainSequence("Empty", "empty", {}).validate(context, {}), std::nullopt);
}

}  // namespace
}  // namespace installer_commons::engine

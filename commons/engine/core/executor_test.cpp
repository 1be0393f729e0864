/*
 * Implements the whole executor interface with a minimal task and uses it through an owning base
 * pointer. It fails to compile if an operation's signature changes, and the test then checks that
 * calls reach the derived class.
 */
#include "commons/engine/core/executor.h"

#include <gtest/gtest.h>

#include <memory>

namespace installer_commons::engine {
namespace {

// A leaf task as the concrete executors write one: every operation in order,
// with the context only borrowed.
class ClusterInstallation final : public Executor {
public:
    std::string_view name() const override { return "Provision Kubernetes cluster (RKE2)"; }
    // Uses the title as identifier, the rule for tasks inside a sequence.
    std::string id() const override { return std::string(name()); }
    bool is_applicable(const Context&) const override { return true; }
    base::Status execute(Context&, std::stop_token) const override { return {}; }
    std::vector<ToolRequirement> required_tools() const override { return {ansible_requirement()}; }
    std::uint64_t estimated_duration(const Context&) const override { return 1800; }
    std::vector<StepInfo> steps(const Context&) const override { return {}; }
    bool reports_own_progress() const override { return false; }
    std::optional<std::vector<config::ConfigError>> validate(const Context&, std::stop_token) const override {
        return std::nullopt;
    }
    // No inputs, so this is the digest of an empty buffer and the same for any context.
    std::string fingerprint(const Context&) const override { return fingerprint_hex({}); }
};

TEST(Executor, HeldAsAnOwnedObjectOfTheInterface) {
    // Destroying the elements through the base pointer relies on the virtual destructor of
    // Executor.
    std::vector<std::unique_ptr<Executor>> tree;
    tree.push_back(std::make_unique<ClusterInstallation>());
    const Executor& executor = *tree.front();
    EXPECT_EQ(executor.id(), "Provision Kubernetes cluster (RKE2)");
    EXPECT_FALSE(executor.reports_own_progress());
    // Asserted because front() on an empty vector is undefined.
    ASSERT_EQ(executor.required_tools().size(), 1u);
    EXPECT_EQ(executor.required_tools().front().name, "wsl.exe");
}

}  // namespace
}  // namespace installer_commons::engine

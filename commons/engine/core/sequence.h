#pragma once
// An executor made of other executors that run one after the other, so that
// a multi-stage task shows itself to the run loop as one step with one id,
// one fingerprint and one progress entry.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/engine/core/executor.h"

namespace installer_commons::engine {

using Executors = std::vector<std::unique_ptr<Executor>>;

// Children run in list order; a child that does not apply is omitted, and the
// first failure ends the sequence with that child's error unchanged (so the
// run loop classifies it by the sequence's title). A sequence emits no
// progress and writes no telemetry of its own. Subclasses give the
// applicability rule and the fingerprint inputs.
class Sequence : public Executor {
public:
    Sequence(std::string name, std::string id, Executors children);

    std::string_view name() const override { return name_; }
    std::string id() const override { return id_; }
    // Asks each child immediately before it would run, so a child sees the
    // run data as the children before it left it.
    base::Status execute(Context& context, std::stop_token stop) const override;
    // The children's lists one after the other; a tool two children need is
    // listed twice.
    std::vector<ToolRequirement> required_tools() const override;
    // The sum over the children that apply now.
    std::uint64_t estimated_duration(const Context& context) const override;
    // One step for the whole sequence, weighing its estimated duration.
    std::vector<StepInfo> steps(const Context& context) const override;
    bool reports_own_progress() const override { return false; }
    // The children's problems in child order; absent when there are none.
    std::optional<std::vector<config::ConfigError>> validate(const Context& context,
                                                             std::stop_token stop) const override;

    const Executors& children() const { return children_; }

private:
    std::string name_;
    std::string id_;
    Executors children_;
};

}  // namespace installer_commons::engine

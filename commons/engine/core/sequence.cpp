/*
 * Runs a list of child executors as one and merges what they report about themselves. Running and
 * estimating ask each child whether it applies, while the tool list and the validation take in the
 * children that do not apply as well. No result is stored: each call walks the children again with
 * the context it is given.
 */
#include "commons/engine/core/sequence.h"

#include "commons/base/log.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine {
namespace {

constexpr std::string_view sequence_log_target = "installer_commons::executors::combinators::sequence";

}  // namespace

Sequence::Sequence(std::string name, std::string id, Executors children)
    : name_(std::move(name)), id_(std::move(id)), children_(std::move(children)) {}

base::Status Sequence::execute(Context& context, std::stop_token stop) const {
    for (const auto& child : children_) {
        const std::string_view child_name = child->name();
        // Asked inside the loop because an earlier child may have changed the context that decides
        // it.
        if (!child->is_applicable(context)) {
            base::log::info(sequence_log_target, "Executor: {} omitted", child_name);
            continue;
        }
        base::log::info(sequence_log_target, "Executor: {} started", child_name);
        // Later children are neither asked nor run after a failure, and what earlier children did
        // to the context stays.
        if (auto done = child->execute(context, stop); !done) return done;
    }
    return {};
}

std::vector<ToolRequirement> Sequence::required_tools() const {
    std::vector<ToolRequirement> tools;
    for (const auto& child : children_) {
        auto child_tools = child->required_tools();
        tools.insert(tools.end(), std::make_move_iterator(child_tools.begin()),
                     std::make_move_iterator(child_tools.end()));
    }
    return tools;
}

std::uint64_t Sequence::estimated_duration(const Context& context) const {
    std::uint64_t total = 0;
    for (const auto& child : children_) {
        // With durations 900, 60 and 1800 and the second child not applying, the total is 2700.
        if (child->is_applicable(context)) total += child->estimated_duration(context);
    }
    return total;
}

std::vector<StepInfo> Sequence::steps(const Context& context) const {
    return {StepInfo{.id = id_, .title = name_, .weight = estimated_duration(context)}};
}

std::optional<std::vector<config::ConfigError>> Sequence::validate(const Context& context, std::stop_token stop) const {
    std::vector<config::ConfigError> problems;
    for (const auto& child : children_) {
        if (auto child_problems = child->validate(context, stop)) {
            problems.insert(problems.end(), std::make_move_iterator(child_problems->begin()),
                            std::make_move_iterator(child_problems->end()));
        }
    }
    // An empty list becomes an absent result, so a present result holds at least one problem.
    if (problems.empty()) return std::nullopt;
    return problems;
}

}  // namespace installer_commons::engine

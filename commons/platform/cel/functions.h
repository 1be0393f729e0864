#pragma once
// The standard functions the evaluator offers, by name. Internal to the
// evaluator.

#include "commons/platform/cel/ast.h"
#include "commons/platform/cel/cel_error.h"
#include "commons/platform/cel/limits.h"
#include "commons/platform/cel/value.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace installer_commons::platform::cel::detail {

// Counts evaluation cost and checks the size of made values against the limits.
class CostMeter {
public:
    explicit CostMeter(const Limits& limits) : limits_(limits) {}

    std::expected<void, CelError> charge(std::uint64_t units) {
        if (!spend(units)) [[unlikely]]
            return std::unexpected(over_budget());
        return {};
    }
    // The same without an error at hand, for the evaluator's charge of every
    // step: false once the budget is spent, and over_budget() says so.
    bool spend(std::uint64_t units) {
        spent_ += units;
        return spent_ <= limits_.max_cost;
    }
    CelError over_budget() const;
    // For a string or bytes value of `bytes` bytes about to be made.
    std::expected<void, CelError> charge_text(std::size_t bytes);
    // For a list or map of `size` entries about to be made.
    std::expected<void, CelError> charge_collection(std::size_t size);
    // For one entry added to a list or map being built, which then has `size` entries.
    std::expected<void, CelError> grow_collection(std::size_t size);

private:
    const Limits& limits_;
    std::uint64_t spent_ = 0;
};

// A function called with its receiver (null for a global call) and its
// evaluated arguments.
using Function = NodeFunction;

// Null when the environment has no function of that name.
Function find_function(std::string_view name);

CelError no_matching_overload(std::string_view function, const Value* receiver, Arguments args);

}  // namespace installer_commons::platform::cel::detail

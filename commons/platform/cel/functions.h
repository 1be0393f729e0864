#pragma once
// The standard functions the evaluator offers, by name, and what one
// evaluation keeps while it runs. Internal to the evaluator.

#include "commons/base/concurrency.h"
#include "commons/platform/cel/ast.h"
#include "commons/platform/cel/cel_error.h"
#include "commons/platform/cel/limits.h"
#include "commons/platform/cel/value.h"

#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace installer_commons::platform::cel::detail {

// Counts evaluation cost, checks the size of made values against the limits,
// and heeds the caller's stop and deadline. Every site that does work
// charges it here, and the meter looks at the stop and the clock every
// `poll_interval` units as it counts: a site that forgot to charge costs
// accuracy, and whatever an expression does, its evaluation ends soon after
// a stop or the deadline.
class CostMeter {
public:
    CostMeter(const Limits& limits, const std::stop_token& stop, base::Deadline deadline)
        : limits_(limits),
          stop_(stop),
          deadline_(deadline),
          // Where there is a stop or a deadline, the first step already looks.
          checkpoint_(stop_.stop_possible() || !deadline_.is_never() ? 0 : first_checkpoint(limits)) {}

    // False once the budget is spent, the stop requested or the deadline
    // passed; failure() then says which. Inline for the evaluator's charge of
    // every step: one addition and one comparison until the next checkpoint.
    // A charge is at most the product of two sizes held in memory (2^50),
    // and the meter halts within one charge past the budget: the count
    // cannot wrap.
    bool spend(std::uint64_t units) {
        spent_ += units;
        return spent_ < checkpoint_ || reach_checkpoint();
    }
    std::expected<void, CelError> charge(std::uint64_t units) {
        if (!spend(units)) [[unlikely]]
            return std::unexpected(failure());
        return {};
    }
    // Looks at the budget, the stop and the clock now, whatever was spent
    // since the last look: after work whose time its charge cannot foresee.
    // False, as spend(), once the evaluation must end.
    bool look() { return halt_ == Halt::none && reach_checkpoint(); }
    // Whether spend() has answered false: a deep walk that gave up on its
    // way says so by this, not by its answer.
    bool halted() const { return halt_ != Halt::none; }
    CelError failure() const;
    // For a string or bytes value of `bytes` bytes about to be made.
    std::expected<void, CelError> charge_text(std::size_t bytes) {
        if (bytes > limits_.max_text_bytes) [[unlikely]]
            return std::unexpected(text_too_long());
        return charge(1 + bytes / 8);
    }
    // For a list of `size` elements, or a map of `size` entries, about to be made.
    std::expected<void, CelError> charge_list(std::size_t size) {
        if (size > limits_.max_collection_size) [[unlikely]]
            return std::unexpected(collection_too_large());
        return charge(1 + size * list_element_units);
    }
    std::expected<void, CelError> charge_map(std::size_t size) {
        if (size > limits_.max_collection_size) [[unlikely]]
            return std::unexpected(collection_too_large());
        return charge(1 + size * map_entry_units);
    }
    // For one element added to a list being built, which then has `size` elements.
    std::expected<void, CelError> grow_list(std::size_t size) {
        if (size > limits_.max_collection_size) [[unlikely]]
            return std::unexpected(collection_too_large());
        return charge(list_element_units);
    }
    // For finding `key` among the keys of a map of `map_size` entries: a
    // string key is compared by its bytes at every step of the search. Most
    // keys are field names shorter than 8 bytes, which cost nothing beyond
    // the step that looks.
    bool spend_lookup(std::string_view key, std::size_t map_size) {
        if (key.size() < 8) [[likely]]
            return true;
        return spend(key.size() / 8 * static_cast<std::uint64_t>(std::bit_width(map_size)));
    }

    // Units a list element costs to make: its bytes, as text costs one unit
    // per 8 bytes, so that the budget bounds the memory an evaluation makes.
    static constexpr std::uint64_t list_element_units = sizeof(Value) / 8;
    // A map entry: its key and value and the tree node that holds them.
    static constexpr std::uint64_t map_entry_units = (2 * sizeof(Value) + 48) / 8;

private:
    enum class Halt : unsigned char { none, budget, stop, deadline };
    // The stop is a shared flag and the clock a call: looked at every so many
    // units, which keeps the charge of a step at one comparison. At the
    // evaluator's rate of a few units a step, every few microseconds.
    static constexpr std::uint64_t poll_interval = 1024;

    static std::uint64_t first_checkpoint(const Limits& limits) {
        return limits.max_cost < poll_interval ? limits.max_cost + 1 : poll_interval;
    }
    bool reach_checkpoint();
    CelError text_too_long() const;
    CelError collection_too_large() const;

    const Limits& limits_;
    std::stop_token stop_;
    base::Deadline deadline_;
    std::uint64_t spent_ = 0;
    std::uint64_t checkpoint_;
    Halt halt_ = Halt::none;
};

// A regular expression an evaluation compiled, or the fault that refused it,
// by the pattern's text.
struct CompiledPattern {
    Value pattern;  // the string; shared with the value it came from
    std::shared_ptr<const re2::RE2> program;
    std::optional<CelError> fault;
};

// What one evaluation keeps beside its values: what it has spent, and the
// patterns it compiled, so that a loop matching with one pattern compiles it
// once and a refused pattern is refused again without a second compile.
struct Evaluation {
    Evaluation(const Limits& limits, const std::stop_token& stop, base::Deadline deadline)
        : meter(limits, stop, deadline) {}
    CostMeter meter;
    std::vector<CompiledPattern> patterns;
    // The instructions of the programs in `patterns`.
    std::uint64_t kept_instructions = 0;
};

// A function called with its receiver (null for a global call) and its
// evaluated arguments.
using Function = NodeFunction;

// Null when the environment has no function of that name.
Function find_function(std::string_view name);

CelError no_matching_overload(std::string_view function, const Value* receiver, Arguments args);

// Language equality (value.h) drawing on the meter as it walks: one unit per
// pair of values compared, one per 8 bytes of text and the lookups of map
// keys. False once the meter refuses, however deep the walk; the meter's
// halted() tells that from a difference.
bool equals(const Value& a, const Value& b, CostMeter& meter);

}  // namespace installer_commons::platform::cel::detail

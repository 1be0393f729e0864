/*
 * Walks a parsed expression tree recursively and computes its value, or the error that ended it.
 * Each handler evaluates its children into slots on its own frame, then borrows, copies or makes
 * its answer in the slot its caller passed. Success travels as a bool, while the error itself
 * waits in one shared member that is read only after a false return. Nodes, lookups, and growing
 * texts and lists are charged to one meter, in most places before the work is done, so a spent
 * budget stops an expression early. Comprehensions publish their current element through a shared
 * stack of scopes.
 */
#include "commons/platform/cel/evaluator.h"

#include "commons/platform/cel/ast.h"
#include "commons/platform/cel/functions.h"
#include "commons/platform/cel/time.h"

#include <array>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace installer_commons::platform::cel {
namespace {

using detail::CostMeter;
using detail::Macro;
using detail::Node;
using detail::NodeKind;
using detail::Operator;
using Result = std::expected<Value, CelError>;
using Truth = std::expected<bool, CelError>;

// Joins the type names of the operands in the order given, so a failed addition of A and B ends in
// "(A, B)". The separator is added only once there is text before it.
std::unexpected<CelError> overload(std::string_view function, std::initializer_list<const Value*> args) {
    std::string types;
    for (const Value* arg : args) {
        if (!types.empty()) types += ", ";
        types += arg->type_name();
    }
    return error(CelErrorKind::no_matching_overload,
                 fmt::format("no matching overload for '{}' applied to ({})", function, types));
}

// `what` is "" for a variable and "function " for a function.
std::unexpected<CelError> undeclared(const std::string& name, std::string_view what) {
    // The shortened name serves twice, in the message and as the error's name field, so it may be
    // moved away only after the message has been formatted.
    std::string shown = detail::excerpt(name);
    std::string message = fmt::format("undeclared reference to {}'{}'", what, shown);
    return std::unexpected(CelError{CelErrorKind::undeclared_reference, std::move(message), std::move(shown)});
}

// Messages show a key only when the expression spells it out: a key computed
// from the data might be a value that must not reach a log.
std::string shown_key(const Node& key_node, const Value& key) {
    // An empty answer leaves the caller's sentence complete without the key, as in "no such key",
    // because callers append this text directly.
    if (key_node.kind != NodeKind::literal) return {};
    if (key.is(ValueKind::string)) return ": \"" + detail::excerpt(key.as_string()) + "\"";
    return ": " + debug_string(key);
}

// Failures that end the whole evaluation: the logical operators and the
// quantifier macros may absorb an ordinary error, never a spent budget, a
// stop or a deadline.
bool is_fatal(const CelError& e) {
    return e.kind == CelErrorKind::limit_exceeded || e.kind == CelErrorKind::stopped ||
           e.kind == CelErrorKind::time_limit_exceeded;
}

// The time functions report failure as plain text; here each such failure becomes an overflow
// error that keeps the text.
std::unexpected<CelError> time_error(const std::string& message) { return error(CelErrorKind::overflow, message); }

template <typename T>
Result from_time(std::expected<T, std::string> result) {
    // The template argument picks the kind of value: a Timestamp makes a timestamp, and whatever
    // else is passed is taken for a duration.
    if (!result) return time_error(result.error());
    if constexpr (std::is_same_v<T, Timestamp>) return Value::timestamp(*result);
    else return Value::duration(*result);
}

// The two truth values, which every comparison, test and quantifier answers:
// borrowed from here, an answer costs its step no value of its own to make,
// move and destroy.
const Value& truth_value(bool b) {
    // The array is indexed by the truth value, so false must stay first. As a function-local
    // static it is built once, even when threads race to the first call, and it outlives the slots
    // that borrow from it.
    static const Value values[] = {Value::boolean(false), Value::boolean(true)};
    return values[b ? 1 : 0];
}

// What one evaluation step produced. Most steps hand on a value that outlives
// them (a literal of the expression, a part of `data`, an element of a
// comprehension's range) and borrow it rather than copy it: copying a string,
// list or map takes a reference count that every thread sharing the data
// contends for, and a field path copied each value it passed through. A step
// that makes a value holds it. A slot refers to itself, so it is never moved.
class Slot {
public:
    // The body is written out because the union's member has a constructor of its own, which rules
    // out a defaulted one. A new slot points at nothing and may not be read before borrow or hold.
    Slot() {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Most slots only ever borrow: their own value is made on first use.
    ~Slot() {
        // A union does not destroy its members, so the held value is destroyed by hand, and only
        // if one was ever constructed.
        if (holds_) own_.~Value();
    }

    const Value& operator*() const { return *value_; }
    const Value* operator->() const { return value_; }
    // Both tests are needed: a slot that held a value and then borrowed another still has a
    // constructed value of its own, but no longer shows it.
    bool owned() const { return holds_ && value_ == &own_; }

    // The caller must make sure that the value outlives the slot's use of it. An earlier held
    // value stays constructed until the next hold or the destructor.
    void borrow(const Value& v) { value_ = &v; }
    // Takes its argument by value, so the new value exists in full before the old one is
    // overwritten. The first hold constructs in the raw storage; later ones must assign, or the
    // earlier value would never be destroyed.
    void hold(Value v) {
        if (holds_) {
            own_ = std::move(v);
        } else {
            std::construct_at(&own_, std::move(v));
            holds_ = true;
        }
        value_ = &own_;
    }
    // A member or element of `whole`'s value: borrowed as `whole` borrows, and
    // copied when `whole` holds its value, which goes when `whole` does.
    void part_of(const Slot& whole, const Value& part) {
        if (whole.owned()) hold(part);
        else borrow(part);
    }
    // Moves a held value out but copies a borrowed one, which belongs to someone else. After a
    // move the slot must be filled again before it is read.
    Value take() { return owned() ? std::move(own_) : *value_; }

private:
    const Value* value_ = nullptr;
    union {
        Value own_;
    };
    bool holds_ = false;
};

// The comprehension variables in scope, by the slot the parser gave each
// (its nesting among the comprehensions around it). The first few live in
// place: most expressions nest one or two.
class Scopes {
public:
    void push() {
        // The first eight variables use the array and the ninth starts the vector. An array entry
        // is not cleared, so the comprehension has to write its slot before its body reads it.
        if (size_ >= inline_.size()) spilled_.push_back(nullptr);
        ++size_;
    }
    void pop() {
        --size_;
        // The size is lowered first, so the test mirrors the one in push: going from nine to eight
        // drops a spilled entry, going from eight to seven touches only the array.
        if (size_ >= inline_.size()) spilled_.pop_back();
    }
    const Value*& operator[](std::size_t slot) {
        // With eight places inline, slot 9 is the second spilled entry. The reference may dangle
        // after a later push, because the vector can reallocate.
        return slot < inline_.size() ? inline_[slot] : spilled_[slot - inline_.size()];
    }
    std::size_t size() const { return size_; }

private:
    std::array<const Value*, 8> inline_{};
    std::vector<const Value*> spilled_;
    std::size_t size_ = 0;
};

// Carries the state of one evaluation: the data, the meter, the variables in scope and the last
// error. It keeps a reference to the activation, which must therefore outlive it.
class Evaluator {
public:
    Evaluator(const Activation& activation, const Limits& limits, const std::stop_token& stop, base::Deadline deadline)
        : activation_(activation), evaluation_(limits, stop, deadline) {}

    // Evaluates `node` into `out`; on failure the error is in failure().
    // The handlers stay out of line so that the frames of this recursion stay
    // small: the nesting bound then guards a small stack too.
    bool eval(const Node& node, Slot& out) {
        // Each node costs one unit before its handler runs, so even an expression made of cheap
        // nodes uses up the budget in proportion to the steps it takes.
        if (!evaluation_.meter.spend(1)) [[unlikely]]
            return fail(evaluation_.meter.failure());
        switch (node.kind) {
            // The literal lives in the expression tree, which outlasts the evaluation, so no copy
            // is needed.
            case NodeKind::literal: out.borrow(node.value); return true;
            case NodeKind::identifier: return identifier(node, out);
            case NodeKind::select: return select(node, out);
            case NodeKind::has: return has(node, out);
            case NodeKind::index: return index(node, out);
            case NodeKind::call: return call(node, out);
            case NodeKind::list: return list(node, out);
            case NodeKind::map: return map(node, out);
            case NodeKind::conditional: return conditional(node, out);
            // One handler serves both operators; the flag says which operand value leaves the
            // question open, true for && and false for ||.
            case NodeKind::logical_and: return logical(node, true, out);
            case NodeKind::logical_or: return logical(node, false, out);
            case NodeKind::binary: return binary(node, out);
            case NodeKind::unary: return unary(node, out);
            case NodeKind::comprehension: return comprehension(node, out);
        }
        return fail(error(CelErrorKind::syntax, "unknown expression node"));
    }

    CelError& failure() { return error_; }

private:
    const Activation& activation_;
    detail::Evaluation evaluation_;
    Scopes scopes_;
    // Meaningful only straight after a false return. The initial kind is a placeholder, and an
    // absorbed error is moved out of here and leaves an unspecified text behind.
    CelError error_{CelErrorKind::syntax, {}, {}};

    bool fail(CelError e) {
        // Returning false lets a handler store its error and leave in a single return statement.
        error_ = std::move(e);
        return false;
    }
    bool fail(std::unexpected<CelError> e) { return fail(std::move(e.error())); }
    // A value made by a function or operator, or its error. Left to the
    // compiler to inline: forced into every caller, it pushed the moves and
    // resets of the value's variant out of line at each.
    bool set(Slot& out, Result result) {
        if (!result) return fail(std::move(result.error()));
        out.hold(std::move(*result));
        return true;
    }

    bool answer(Slot& out, bool b) {
        out.borrow(truth_value(b));
        return true;
    }
    bool answer(Slot& out, Truth truth) {
        if (!truth) return fail(std::move(truth.error()));
        return answer(out, *truth);
    }

    // The variable an identifier names: a comprehension's, or `data`; null
    // for any other name.
    const Value* variable(const Node& node) {
        // A slot number from the parser wins over the data, so a comprehension variable named data
        // hides the activation's. Without any data in the activation the name ends up as an
        // undeclared reference.
        if (node.variable >= 0) return scopes_[static_cast<std::size_t>(node.variable)];
        if (node.names_data && activation_.data()) return &*activation_.data();
        return nullptr;
    }

    [[gnu::noinline]] bool identifier(const Node& node, Slot& out) {
        // Variables are tried before type names, so a comprehension variable that shares its name
        // with a type is the one that is read.
        if (const Value* v = variable(node)) {
            out.borrow(*v);
            return true;
        }
        // A type name's value was made by the parser.
        if (node.value.is(ValueKind::type)) {
            out.borrow(node.value);
            return true;
        }
        return fail(undeclared(node.name, ""));
    }

    // google.protobuf.Timestamp and google.protobuf.Duration name types; they
    // parse as member selections on an identifier "google".
    // The parts are compared in place: a chain of long names joined into
    // one text at every step would copy the chain over and over.
    std::optional<Value> qualified_type(const Node& node) {
        // The full name parses as nested selections: Timestamp selected from protobuf, selected
        // from the identifier google. This walks inwards from the outer node, and any mismatch
        // gives no type, which sends the caller on to ordinary field selection. A comprehension
        // variable called google also ends the match, since its members are then meant.
        const Node& protobuf = *node.children[0];
        if (protobuf.kind != NodeKind::select || protobuf.name != "protobuf") return std::nullopt;
        const Node& google = *protobuf.children[0];
        if (google.kind != NodeKind::identifier || google.name != "google" || variable(google) != nullptr)
            return std::nullopt;
        return Value::type("google.protobuf." + node.name);
    }

    [[gnu::noinline]] bool select(const Node& node, Slot& out) {
        // This has to come before the operand is evaluated: google is normally no variable, so
        // evaluating it would fail as an undeclared reference.
        if (node.names_type)
            if (auto type = qualified_type(node)) {
                out.hold(std::move(*type));
                return true;
            }
        Slot operand;
        if (!eval(*node.children[0], operand)) return false;
        if (!operand->is(ValueKind::map))
            return fail(error(CelErrorKind::no_matching_overload,
                              fmt::format("type '{}' does not support field selection", operand->type_name())));
        // The lookup is paid for before the search, by the name and the size of the map, so a
        // spent budget is reported instead of a missing key.
        if (!evaluation_.meter.spend_lookup(node.name, operand->as_map().size()))
            return fail(evaluation_.meter.failure());
        const Value* found = find_key(operand->as_map(), std::string_view(node.name));
        if (found == nullptr)
            return fail(error(CelErrorKind::no_such_key, fmt::format("no such key: '{}'", detail::excerpt(node.name))));
        // The operand slot dies on return. A member of a map that was made for this step is copied
        // out, while a member of the activation's data is only borrowed.
        out.part_of(operand, *found);
        return true;
    }

    [[gnu::noinline]] bool has(const Node& node, Slot& out) {
        Slot operand;
        // Only the last member is tested for presence. Errors in the path before it still count:
        // has(a.b.c) fails with a missing key when a has no b.
        if (!eval(*node.children[0], operand)) return false;
        if (!operand->is(ValueKind::map))
            return fail(error(CelErrorKind::no_matching_overload,
                              fmt::format("has() cannot test a field of type '{}'", operand->type_name())));
        if (!evaluation_.meter.spend_lookup(node.name, operand->as_map().size()))
            return fail(evaluation_.meter.failure());
        return answer(out, find_key(operand->as_map(), std::string_view(node.name)) != nullptr);
    }

    [[gnu::noinline]] bool index(const Node& node, Slot& out) {
        Slot target, key;
        // Target first, then key; when the target fails, the key is never evaluated and the
        // target's error is the one reported.
        if (!eval(*node.children[0], target) || !eval(*node.children[1], key)) return false;
        if (target->is(ValueKind::list)) {
            const List& list = target->as_list();
            std::optional<std::int64_t> position;
            // Any numeric kind can index a list if it is whole: 2, 2u and 2.0 all give position 2,
            // while 2.5 gives none and is a type error. An unsigned key too large for the signed
            // range becomes -1, so it is reported as out of range. The bound for doubles lies just
            // under two to the 63rd power, which keeps the cast defined; NaN and infinity fail
            // these tests.
            if (key->is(ValueKind::int64)) position = key->as_int();
            else if (key->is(ValueKind::uint64))
                position = key->as_uint() > static_cast<std::uint64_t>(INT64_MAX)
                               ? -1
                               : static_cast<std::int64_t>(key->as_uint());
            else if (key->is(ValueKind::double_) && key->as_double() == std::trunc(key->as_double()) &&
                     std::abs(key->as_double()) < 9.2e18)
                position = static_cast<std::int64_t>(key->as_double());
            if (!position) return fail(overload("_[_]", {&*target, &*key}));
            // The sign is tested before the cast, which would turn a negative position into a huge
            // unsigned one. An empty list refuses every position.
            if (*position < 0 || static_cast<std::uint64_t>(*position) >= list.size())
                return fail(
                    error(CelErrorKind::index_out_of_range, fmt::format("index out of range: {}", debug_string(*key))));
            out.part_of(target, list[static_cast<std::size_t>(*position)]);
            return true;
        }
        if (target->is(ValueKind::map)) {
            // A double is accepted for a lookup in addition to the kinds that is_map_key allows;
            // whether it matches an entry is left to find_key.
            if (!is_map_key(*key) && !key->is(ValueKind::double_)) return fail(overload("_[_]", {&*target, &*key}));
            if (key->is(ValueKind::string))
                if (!evaluation_.meter.spend_lookup(key->as_string(), target->as_map().size()))
                    return fail(evaluation_.meter.failure());
            const Value* found = find_key(target->as_map(), *key);
            if (found == nullptr)
                return fail(error(CelErrorKind::no_such_key, "no such key" + shown_key(*node.children[1], *key)));
            out.part_of(target, *found);
            return true;
        }
        return fail(overload("_[_]", {&*target, &*key}));
    }

    [[gnu::noinline]] bool call(const Node& node, Slot& out) {
        // The name first: an unknown function is reported as such even when
        // its arguments could not be evaluated.
        const detail::Function function = node.function;
        // The parser resolved the function, so a null pointer here means that the environment
        // offers none of that name.
        if (function == nullptr) return fail(undeclared(node.name, "function "));
        // The standard functions take at most three values with the receiver.
        const std::size_t count = node.children.size();
        if (count <= 3) {
            // Three slots are always made, but unused ones cost little, as a slot constructs no
            // value until it holds one. They live in this frame and so outlast the function call.
            std::array<Slot, 3> slots;
            std::array<const Value*, 3> values{};
            return call_with(node, function, slots.data(), values.data(), out);
        }
        // No standard function takes so many, but their arguments are
        // evaluated before the overload is sought, in room made for them.
        if (auto charged = evaluation_.meter.charge_list(count); !charged) return fail(std::move(charged.error()));
        // Plain arrays on the heap, sized once, because a slot may point at itself and must stay
        // where it was made. The room was charged just before, so a spent budget prevents the
        // allocation.
        auto slots = std::make_unique<Slot[]>(count);
        auto values = std::make_unique<const Value*[]>(count);
        return call_with(node, function, slots.get(), values.get(), out);
    }

    bool call_with(const Node& node, detail::Function function, Slot* slots, const Value** values, Slot& out) {
        const std::size_t count = node.children.size();
        // Arguments are evaluated from left to right and the first failure ends the call, so the
        // function sees only complete arguments. The pointers stay valid because the caller owns
        // the slots.
        for (std::size_t i = 0; i < count; ++i) {
            if (!eval(*node.children[i], slots[i])) return false;
            values[i] = &*slots[i];
        }
        // With x.f(a, b) there are three children: the first is passed as receiver and the other
        // two as arguments. The flag implies at least one child, otherwise the count would wrap.
        if (node.receiver_call)
            return set(out, function(evaluation_, values[0], detail::Arguments(values + 1, count - 1)));
        return set(out, function(evaluation_, nullptr, detail::Arguments(values, count)));
    }

    [[gnu::noinline]] bool list(const Node& node, Slot& out) {
        if (auto charged = evaluation_.meter.charge_list(node.children.size()); !charged)
            return fail(std::move(charged.error()));
        // The length was charged before this point, so memory is reserved only for a list that the
        // budget allows.
        List elements;
        elements.reserve(node.children.size());
        Slot element;
        for (const auto& child : node.children) {
            if (!eval(*child, element)) return false;
            // Taking the value empties or copies the slot, which lets a single slot serve all the
            // elements in turn.
            elements.push_back(element.take());
        }
        out.hold(Value::list(std::move(elements)));
        return true;
    }

    [[gnu::noinline]] bool map(const Node& node, Slot& out) {
        if (auto charged = evaluation_.meter.charge_map(node.children.size() / 2); !charged)
            return fail(std::move(charged.error()));
        Map entries;
        Slot key, value;
        // Keys and values alternate among the children, so six children make three entries. Each
        // key is evaluated before its value.
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
            if (!eval(*node.children[i], key) || !eval(*node.children[i + 1], value)) return false;
            if (!is_map_key(*key))
                return fail(error(CelErrorKind::invalid_argument,
                                  fmt::format("unsupported map key type: {}", key->type_name())));
            // The charge uses the number of entries already added, since that is the map that the
            // insertion will search.
            if (key->is(ValueKind::string))
                if (!evaluation_.meter.spend_lookup(key->as_string(), entries.size()))
                    return fail(evaluation_.meter.failure());
            // A key that is already present leaves the map unchanged and is an error, so no entry
            // silently replaces another. The message reads the key from the map's entry, because
            // the slot's own value may have been moved out by then.
            const auto [entry, added] = entries.try_emplace(key.take(), value.take());
            if (!added)
                return fail(error(CelErrorKind::invalid_argument,
                                  "duplicate map key" + shown_key(*node.children[i], entry->first)));
        }
        out.hold(Value::map(std::move(entries)));
        return true;
    }

    [[gnu::noinline]] bool conditional(const Node& node, Slot& out) {
        Slot condition;
        if (!eval(*node.children[0], condition)) return false;
        if (!condition->is(ValueKind::boolean)) return fail(overload("_?_:_", {&*condition}));
        // Only the chosen branch is evaluated, so an error in the other one never shows: true ? 1
        // : 1 / 0 gives 1. The branch writes straight into the caller's slot.
        return eval(*node.children[condition->as_bool() ? 1 : 2], out);
    }

    // && and || take any order: a false (for &&) or true (for ||) operand
    // decides the result even when another operand failed.
    [[gnu::noinline]] bool logical(const Node& node, bool is_and, Slot& out) {
        // Holds the first absorbed failure until an operand decides. In 1 / 0 > 0 || true the
        // division fails and is kept, then true answers the whole; with false in its place the
        // division error is returned.
        std::optional<CelError> first_error;
        Slot v;
        for (const auto& child : node.children) {
            if (eval(*child, v)) {
                if (v->is(ValueKind::boolean)) {
                    // For && a false operand differs from the flag and answers false; for || a
                    // true one differs and answers true. The operands after it are not evaluated.
                    if (v->as_bool() != is_and) {
                        return answer(out, !is_and);
                    }
                    continue;
                }
                // A value that is not a boolean is treated like a failed operand, so a later
                // operand can still decide the result.
                if (!first_error) first_error = overload(is_and ? "_&&_" : "_||_", {&*v}).error();
                continue;
            }
            // This must come before the error is stored, or a stop or spent budget could be hidden
            // by a later deciding operand.
            if (is_fatal(error_)) return false;
            if (!first_error) first_error = std::move(error_);
        }
        if (first_error) return fail(std::move(*first_error));
        // No operand decided and none failed, so all were true for && or all false for ||, which
        // is the flag itself.
        return answer(out, is_and);
    }

    [[gnu::noinline]] bool unary(const Node& node, Slot& out) {
        Slot operand;
        if (!eval(*node.children[0], operand)) return false;
        if (node.op == Operator::logical_not) {
            if (!operand->is(ValueKind::boolean)) return fail(overload("!_", {&*operand}));
            return answer(out, !operand->as_bool());
        }
        switch (operand->kind()) {
            case ValueKind::int64:
                // The smallest signed value has no positive counterpart, and negating it would be
                // undefined in C++, so it is refused first. Unsigned values have no case here and
                // end as a type error.
                if (operand->as_int() == INT64_MIN) return fail(error(CelErrorKind::overflow, "int overflow"));
                out.hold(Value::int64(-operand->as_int()));
                return true;
            case ValueKind::double_: out.hold(Value::double_(-operand->as_double())); return true;
            case ValueKind::duration: return set(out, from_time(negate(operand->as_duration())));
            default: return fail(overload("-_", {&*operand}));
        }
    }

    // A chain of one left-associative operator is folded from the left, each
    // result into the left operand's slot: an operator reads both operands
    // before it writes its answer.
    [[gnu::noinline]] bool binary(const Node& node, Slot& out) {
        // For 10 - 3 - 2 the children are 10, 3 and 2. The loop evaluates 10 - 3 into the left
        // slot as 7, and the last step gives 5 in the caller's slot. A long chain thus runs in a
        // loop and adds no recursion for each operator.
        Slot lhs, rhs;
        if (!eval(*node.children[0], lhs)) return false;
        const std::size_t last = node.children.size() - 1;
        for (std::size_t i = 1; i < last; ++i)
            if (!eval(*node.children[i], rhs) || !apply_binary(node, *lhs, *rhs, lhs)) return false;
        if (!eval(*node.children[last], rhs)) return false;
        return apply_binary(node, *lhs, *rhs, out);
    }

    bool apply_binary(const Node& node, const Value& a, const Value& b, Slot& out) {
        switch (node.op) {
            case Operator::equal:
            case Operator::not_equal: {
                // The comparison walks nested values on the meter and may stop halfway, so its
                // answer counts only if the meter has not halted.
                const bool same = detail::equals(a, b, evaluation_.meter);
                if (evaluation_.meter.halted()) [[unlikely]]
                    return fail(evaluation_.meter.failure());
                // One expression covers both operators: for != on unequal values both sides are
                // false, which compares as true.
                return answer(out, same == (node.op == Operator::equal));
            }
            case Operator::less:
            case Operator::less_equal:
            case Operator::greater:
            case Operator::greater_equal: return answer(out, relation(node.op, a, b));
            case Operator::in: return answer(out, membership(a, b));
            case Operator::add: return set(out, add(a, b));
            case Operator::subtract: return set(out, subtract(a, b));
            case Operator::multiply:
            case Operator::divide:
            case Operator::modulo: return set(out, multiplicative(node.op, a, b));
            default: return fail(overload(detail::operator_name(node.op), {&a, &b}));
        }
    }

    [[gnu::noinline]] Truth relation(Operator op, const Value& a, const Value& b) {
        const auto order = compare(a, b);
        // No order between the two values means that the operator does not apply to their types.
        if (!order) return overload(detail::operator_name(op), {&a, &b});
        if (a.is(ValueKind::string) || a.is(ValueKind::bytes)) {
            const std::size_t length = a.is(ValueKind::string) ? a.as_string().size() : a.as_bytes().size();
            // Text adds one unit for every eight bytes of the left operand, charged after the
            // comparison: 800 bytes cost 100, and fewer than eight cost nothing extra.
            if (auto charged = evaluation_.meter.charge(length / 8); !charged) return std::unexpected(charged.error());
        }
        switch (op) {
            case Operator::less: return *order < 0;
            case Operator::less_equal: return *order <= 0;
            case Operator::greater: return *order > 0;
            default: return *order >= 0;
        }
    }

    [[gnu::noinline]] Truth membership(const Value& element, const Value& container) {
        if (container.is(ValueKind::list)) {
            // A number, text or other plain value is compared with each
            // candidate off the meter and charged once for the pairs and the
            // text it compared; a list or map walks on the meter.
            if (!element.is(ValueKind::list) && !element.is(ValueKind::map)) {
                const List& candidates = container.as_list();
                // Counts the candidates looked at, including the matching one, so that an early
                // match is charged only for the part of the list it needed.
                std::size_t visited = 0;
                bool found = false;
                // A name, the usual element, is compared in the loop itself.
                if (element.is(ValueKind::string)) {
                    const std::string& wanted = element.as_string();
                    for (const Value& candidate : candidates) {
                        ++visited;
                        if (candidate.is(ValueKind::string) && candidate.as_string() == wanted) {
                            found = true;
                            break;
                        }
                    }
                } else {
                    for (const Value& candidate : candidates) {
                        ++visited;
                        if (equals(element, candidate)) {
                            found = true;
                            break;
                        }
                    }
                }
                std::uint64_t per_pair = 1;
                if (element.is(ValueKind::string)) per_pair += element.as_string().size() / 8;
                else if (element.is(ValueKind::bytes)) per_pair += element.as_bytes().size() / 8;
                // A 20-byte string costs 1 + 20 / 8 = 3 units for each pair, so a match at the
                // fifth candidate is charged 15.
                if (auto charged = evaluation_.meter.charge(visited * per_pair); !charged)
                    return std::unexpected(charged.error());
                return found;
            }
            for (const Value& candidate : container.as_list()) {
                const bool same = detail::equals(element, candidate, evaluation_.meter);
                // A halted comparison says nothing about equality, so the meter is asked before
                // the answer is used.
                if (evaluation_.meter.halted()) [[unlikely]]
                    return std::unexpected(evaluation_.meter.failure());
                if (same) return true;
            }
            return false;
        }
        if (container.is(ValueKind::map)) {
            if (!is_map_key(element) && !element.is(ValueKind::double_)) return overload("@in", {&element, &container});
            if (element.is(ValueKind::string))
                if (!evaluation_.meter.spend_lookup(element.as_string(), container.as_map().size()))
                    return std::unexpected(evaluation_.meter.failure());
            // For a map the test concerns keys; the values are not looked at.
            return find_key(container.as_map(), element) != nullptr;
        }
        return overload("@in", {&element, &container});
    }

    [[gnu::noinline]] Result add(const Value& a, const Value& b) {
        // Operands of one kind are handled first. Kinds without a sum of their own, such as two
        // timestamps, fall out of the switch and reach the type error at the end.
        if (a.kind() == b.kind()) {
            switch (a.kind()) {
                case ValueKind::int64: {
                    std::int64_t out;
                    // The builtin reports a wrapped result instead of leaving signed overflow
                    // undefined, so an integer sum is either exact or an error.
                    if (__builtin_add_overflow(a.as_int(), b.as_int(), &out))
                        return error(CelErrorKind::overflow, "int overflow");
                    return Value::int64(out);
                }
                case ValueKind::uint64: {
                    std::uint64_t out;
                    if (__builtin_add_overflow(a.as_uint(), b.as_uint(), &out))
                        return error(CelErrorKind::overflow, "uint overflow");
                    return Value::uint64(out);
                }
                case ValueKind::double_: return Value::double_(a.as_double() + b.as_double());
                case ValueKind::string: {
                    // The combined length is charged before the text is built, so repeated joining
                    // cannot allocate past the budget and be refused only afterwards.
                    const std::size_t size = a.as_string().size() + b.as_string().size();
                    if (auto charged = evaluation_.meter.charge_text(size); !charged)
                        return std::unexpected(charged.error());
                    return Value::string(a.as_string() + b.as_string());
                }
                case ValueKind::bytes: {
                    const std::size_t size = a.as_bytes().size() + b.as_bytes().size();
                    if (auto charged = evaluation_.meter.charge_text(size); !charged)
                        return std::unexpected(charged.error());
                    return Value::bytes(a.as_bytes() + b.as_bytes());
                }
                case ValueKind::list: {
                    const List& la = a.as_list();
                    const List& lb = b.as_list();
                    if (auto charged = evaluation_.meter.charge_list(la.size() + lb.size()); !charged)
                        return std::unexpected(charged.error());
                    List joined;
                    joined.reserve(la.size() + lb.size());
                    // The operands may be borrowed from the data, so their elements are copied and
                    // both lists stay unchanged.
                    joined.insert(joined.end(), la.begin(), la.end());
                    joined.insert(joined.end(), lb.begin(), lb.end());
                    return Value::list(std::move(joined));
                }
                case ValueKind::duration: return from_time(cel::add(a.as_duration(), b.as_duration()));
                default: break;
            }
        }
        if (a.is(ValueKind::timestamp) && b.is(ValueKind::duration))
            return from_time(cel::add(a.as_timestamp(), b.as_duration()));
        // The addition takes the timestamp first, so the operands are swapped here and both orders
        // give the same result.
        if (a.is(ValueKind::duration) && b.is(ValueKind::timestamp))
            return from_time(cel::add(b.as_timestamp(), a.as_duration()));
        return overload("_+_", {&a, &b});
    }

    [[gnu::noinline]] Result subtract(const Value& a, const Value& b) {
        if (a.kind() == b.kind()) {
            switch (a.kind()) {
                case ValueKind::int64: {
                    std::int64_t out;
                    if (__builtin_sub_overflow(a.as_int(), b.as_int(), &out))
                        return error(CelErrorKind::overflow, "int overflow");
                    return Value::int64(out);
                }
                case ValueKind::uint64: {
                    std::uint64_t out;
                    // Unsigned results below zero are errors: 2u - 3u is refused and does not wrap
                    // to a huge number.
                    if (__builtin_sub_overflow(a.as_uint(), b.as_uint(), &out))
                        return error(CelErrorKind::overflow, "uint overflow");
                    return Value::uint64(out);
                }
                case ValueKind::double_: return Value::double_(a.as_double() - b.as_double());
                case ValueKind::timestamp: return from_time(cel::subtract(a.as_timestamp(), b.as_timestamp()));
                case ValueKind::duration: return from_time(cel::subtract(a.as_duration(), b.as_duration()));
                default: break;
            }
        }
        // Only this order has a meaning: a duration minus a timestamp matches no case and ends as
        // a type error.
        if (a.is(ValueKind::timestamp) && b.is(ValueKind::duration))
            return from_time(cel::subtract(a.as_timestamp(), b.as_duration()));
        return overload("_-_", {&a, &b});
    }

    [[gnu::noinline]] Result multiplicative(Operator op, const Value& a, const Value& b) {
        // Numbers are not converted to a common kind, so an integer times a double is a type
        // error.
        if (a.kind() != b.kind()) return overload(detail::operator_name(op), {&a, &b});
        switch (a.kind()) {
            case ValueKind::int64: {
                const std::int64_t x = a.as_int(), y = b.as_int();
                std::int64_t out;
                if (op == Operator::multiply) {
                    if (__builtin_mul_overflow(x, y, &out)) return error(CelErrorKind::overflow, "int overflow");
                    return Value::int64(out);
                }
                if (y == 0)
                    return error(CelErrorKind::division_by_zero,
                                 op == Operator::divide ? "division by zero" : "modulus by zero");
                // The quotient would be one more than the largest signed value, and C++ leaves
                // both the division and the remainder undefined for this pair. The remainder is
                // therefore refused too, although it would be zero in mathematics.
                if (x == INT64_MIN && y == -1) return error(CelErrorKind::overflow, "int overflow");
                // C++ rounds the quotient towards zero and gives the remainder the sign of the
                // left operand: -7 / 2 is -3 and -7 % 2 is -1.
                return Value::int64(op == Operator::divide ? x / y : x % y);
            }
            case ValueKind::uint64: {
                const std::uint64_t x = a.as_uint(), y = b.as_uint();
                std::uint64_t out;
                if (op == Operator::multiply) {
                    if (__builtin_mul_overflow(x, y, &out)) return error(CelErrorKind::overflow, "uint overflow");
                    return Value::uint64(out);
                }
                if (y == 0)
                    return error(CelErrorKind::division_by_zero,
                                 op == Operator::divide ? "division by zero" : "modulus by zero");
                return Value::uint64(op == Operator::divide ? x / y : x % y);
            }
            case ValueKind::double_:
                if (op == Operator::multiply) return Value::double_(a.as_double() * b.as_double());
                // No test for zero is needed: with IEEE doubles the result is an infinity or NaN.
                // A remainder of doubles is not offered and leaves the switch as a type error.
                if (op == Operator::divide) return Value::double_(a.as_double() / b.as_double());
                break;
            default: break;
        }
        return overload(detail::operator_name(op), {&a, &b});
    }

    [[gnu::noinline]] bool comprehension(const Node& node, Slot& out) {
        // Indexed by the Macro value, so the order must follow that enum. The name map stands
        // twice because map_filter is the three-argument form of map.
        static constexpr const char* names[] = {"all", "exists", "exists_one", "map", "map", "filter"};
        const char* name = names[static_cast<int>(node.macro)];
        Slot range;
        if (!eval(*node.children[0], range)) return false;
        // A map is iterated over its keys.
        std::vector<Value> keys;
        // Points into the range's list or at the copied keys, so one loop serves both. Both
        // outlive the loop in this frame.
        const List* elements = nullptr;
        if (range->is(ValueKind::list)) {
            elements = &range->as_list();
        } else if (range->is(ValueKind::map)) {
            if (auto charged = evaluation_.meter.charge_list(range->as_map().size()); !charged)
                return fail(std::move(charged.error()));
            keys.reserve(range->as_map().size());
            for (const auto& entry : range->as_map()) keys.push_back(entry.first);
            elements = &keys;
        } else {
            return fail(overload(name, {&*range}));
        }

        // The variable's slot is this comprehension's nesting, which the
        // parser counted the same way.
        const std::size_t slot = scopes_.size();
        // The scope opens only after the range has been evaluated, so the range cannot see this
        // variable, and a comprehension inside the range has already released the same slot
        // number.
        scopes_.push();
        // The loop below returns from many places. Closing the scope in a destructor keeps the
        // stack balanced on each of them; a scope left open would shift the slots of later
        // comprehensions away from the parser's numbers.
        struct Pop {
            Scopes& scopes;
            ~Pop() { scopes.pop(); }
        } pop{scopes_};

        // Each macro uses one of these three: all and exists keep an absorbed error, exists_one
        // counts, and the others collect values.
        std::optional<CelError> first_error;
        std::size_t matched = 0;
        List results;
        // A map's result is as long as its range; a filter's is at most that,
        // and room for a few spares its first reallocations. Room is made for
        // a short range only: an element is charged as it is added, and room
        // made ahead for a long range whose first step fails (an error all()
        // absorbs) would be memory made and given back for nothing, again at
        // every step of a loop around it.
        if (node.macro == Macro::map) results.reserve(std::min<std::size_t>(elements->size(), 64));
        else if (node.macro == Macro::filter || node.macro == Macro::map_filter)
            results.reserve(std::min<std::size_t>(elements->size(), 8));
        Slot v, mapped;
        for (const Value& element : *elements) {
            // Each element costs a unit of its own besides those of the nodes in the body.
            if (!evaluation_.meter.spend(1)) [[unlikely]]
                return fail(evaluation_.meter.failure());
            // Looked up by number in every round, because a nested comprehension may have made the
            // spilled entries move. The element is only pointed at, so the range must not change
            // during the loop.
            scopes_[slot] = &element;
            switch (node.macro) {
                case Macro::all:
                case Macro::exists: {
                    const bool is_all = node.macro == Macro::all;
                    if (eval(*node.children[1], v)) {
                        if (v->is(ValueKind::boolean)) {
                            // The first deciding element ends the loop: [1, 2, 3].all(x, x < 2)
                            // returns false at 2 and never looks at 3.
                            if (v->as_bool() != is_all) {
                                return answer(out, !is_all);
                            }
                            break;
                        }
                        if (!first_error) first_error = overload(name, {&*v}).error();
                        break;
                    }
                    if (is_fatal(error_)) return false;
                    // An ordinary failure is put aside, as a later element may still decide the
                    // answer. Only the first is kept, so the error reported does not depend on how
                    // many follow.
                    if (!first_error) first_error = std::move(error_);
                    break;
                }
                case Macro::exists_one:
                case Macro::filter:
                case Macro::map_filter: {
                    // Unlike all and exists, these macros absorb nothing: a failing or non-boolean
                    // test ends the whole comprehension.
                    if (!eval(*node.children[1], v)) return false;
                    if (!v->is(ValueKind::boolean)) return fail(overload(name, {&*v}));
                    if (!v->as_bool()) break;
                    if (node.macro == Macro::exists_one) {
                        // The loop goes on after a second match, so an error at a later element is
                        // still reported.
                        ++matched;
                        break;
                    }
                    if (node.macro == Macro::filter) {
                        // Growth is charged one element at a time, just before the element is
                        // added, so rejected elements cost no room in the result.
                        if (auto charged = evaluation_.meter.grow_list(results.size() + 1); !charged)
                            return fail(std::move(charged.error()));
                        results.push_back(element);
                        break;
                    }
                    // Here the second child is the test and the third the result: [1, 2, 3].map(x,
                    // x > 1, x * 10) gives [20, 30].
                    if (!eval(*node.children[2], mapped)) return false;
                    if (auto charged = evaluation_.meter.grow_list(results.size() + 1); !charged)
                        return fail(std::move(charged.error()));
                    results.push_back(mapped.take());
                    break;
                }
                case Macro::map: {
                    // Without a test, the second child is the result itself and every element
                    // yields one.
                    if (!eval(*node.children[1], mapped)) return false;
                    if (auto charged = evaluation_.meter.grow_list(results.size() + 1); !charged)
                        return fail(std::move(charged.error()));
                    results.push_back(mapped.take());
                    break;
                }
            }
        }
        switch (node.macro) {
            case Macro::all:
            case Macro::exists:
                // Reached only when no element decided, so an absorbed error now has to surface.
                // An empty range has none and gives true for all and false for exists.
                if (first_error) return fail(std::move(*first_error));
                return answer(out, node.macro == Macro::all);
            // An empty range and two or more matches both give false.
            case Macro::exists_one: return answer(out, matched == 1);
            default: out.hold(Value::list(std::move(results))); return true;
        }
    }
};

}  // namespace

std::expected<Value, CelError> evaluate(const Expression& expression, const Activation& activation,
                                        const Limits& limits, std::stop_token stop, base::Deadline deadline) {
    // Every call makes its own evaluator, so the budget, the scopes and the error start fresh and
    // nothing carries over between evaluations.
    Evaluator evaluator(activation, limits, stop, deadline);
    Slot result;
    if (!evaluator.eval(expression.root(), result)) return std::unexpected(std::move(evaluator.failure()));
    // A result borrowed from the expression or the data is copied here, so the caller's value does
    // not depend on the lifetime of either.
    return result.take();
}

}  // namespace installer_commons::platform::cel

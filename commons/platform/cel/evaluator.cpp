#include "commons/platform/cel/evaluator.h"

#include "commons/platform/cel/ast.h"
#include "commons/platform/cel/functions.h"
#include "commons/platform/cel/time.h"

#include <array>
#include <cmath>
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

std::unexpected<CelError> overload(std::string_view function, std::initializer_list<const Value*> args) {
    std::string types;
    for (const Value* arg : args) {
        if (!types.empty()) types += ", ";
        types += arg->type_name();
    }
    return error(CelErrorKind::no_matching_overload,
                 fmt::format("no matching overload for '{}' applied to ({})", function, types));
}

std::unexpected<CelError> undeclared(const std::string& name, std::string message) {
    return std::unexpected(CelError{CelErrorKind::undeclared_reference, std::move(message), name});
}

constexpr std::array<std::string_view, 10> type_identifiers = {"int",   "uint", "double", "bool",      "string",
                                                               "bytes", "list", "map",    "null_type", "type"};

// Messages show a key only when the expression spells it out: a key computed
// from the data might be a value that must not reach a log.
std::string shown_key(const Node& key_node, const Value& key) {
    if (key_node.kind != NodeKind::literal) return {};
    return ": " + debug_string(key);
}

// Failures that end the whole evaluation: the logical operators and the
// quantifier macros may absorb an ordinary error, never a spent budget.
bool is_fatal(const CelError& e) { return e.kind == CelErrorKind::limit_exceeded; }

std::unexpected<CelError> time_error(const std::string& message) { return error(CelErrorKind::overflow, message); }

template <typename T>
Result from_time(std::expected<T, std::string> result) {
    if (!result) return time_error(result.error());
    if constexpr (std::is_same_v<T, Timestamp>) return Value::timestamp(*result);
    else return Value::duration(*result);
}

class Evaluator {
public:
    Evaluator(const Activation& activation, const Limits& limits) : activation_(activation), meter_(limits) {}

    // The handlers stay out of line so that the frames of this recursion stay
    // small: the nesting bound then guards a small stack too.
    Result eval(const Node& node) {
        if (auto charged = meter_.charge(1); !charged) return std::unexpected(charged.error());
        switch (node.kind) {
            case NodeKind::literal: return node.value;
            case NodeKind::identifier: return identifier(node);
            case NodeKind::select: return select(node);
            case NodeKind::has: return has(node);
            case NodeKind::index: return index(node);
            case NodeKind::call: return call(node);
            case NodeKind::list: return list(node);
            case NodeKind::map: return map(node);
            case NodeKind::conditional: return conditional(node);
            case NodeKind::logical_and: return logical(node, true);
            case NodeKind::logical_or: return logical(node, false);
            case NodeKind::binary: return binary(node);
            case NodeKind::unary: return unary(node);
            case NodeKind::comprehension: return comprehension(node);
        }
        return error(CelErrorKind::syntax, "unknown expression node");
    }

private:
    const Activation& activation_;
    CostMeter meter_;
    // Comprehension variables, innermost last.
    std::vector<std::pair<const std::string*, Value>> scopes_;

    struct ScopeGuard {
        std::vector<std::pair<const std::string*, Value>>& scopes;
        ScopeGuard(std::vector<std::pair<const std::string*, Value>>& s, const std::string* name) : scopes(s) {
            scopes.emplace_back(name, Value());
        }
        ~ScopeGuard() { scopes.pop_back(); }
        void set(Value v) { scopes.back().second = std::move(v); }
    };

    const Value* lookup_variable(const std::string& name, bool absolute) const {
        if (!absolute)
            for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
                if (*it->first == name) return &it->second;
        if (name == "data" && activation_.data()) return &*activation_.data();
        return nullptr;
    }

    [[gnu::noinline]] Result identifier(const Node& node) {
        if (const Value* v = lookup_variable(node.name, node.absolute)) return *v;
        for (const std::string_view type : type_identifiers)
            if (node.name == type) return Value::type(node.name);
        return undeclared(node.name, fmt::format("undeclared reference to '{}'", node.name));
    }

    // google.protobuf.Timestamp and google.protobuf.Duration name types; they
    // parse as member selections on an identifier "google".
    std::optional<Value> qualified_type(const Node& node) const {
        std::string name = node.name;
        const Node* operand = node.children[0].get();
        while (operand->kind == NodeKind::select) {
            name = operand->name + "." + name;
            operand = operand->children[0].get();
        }
        if (operand->kind != NodeKind::identifier || lookup_variable(operand->name, operand->absolute) != nullptr)
            return std::nullopt;
        name = operand->name + "." + name;
        if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration") return Value::type(name);
        return std::nullopt;
    }

    [[gnu::noinline]] Result select(const Node& node) {
        if (node.name == "Timestamp" || node.name == "Duration")
            if (auto type = qualified_type(node)) return *type;
        auto operand = eval(*node.children[0]);
        if (!operand) return operand;
        if (!operand->is(ValueKind::map))
            return error(CelErrorKind::no_matching_overload,
                         fmt::format("type '{}' does not support field selection", operand->type_name()));
        const Value* found = find_key(operand->as_map(), node.value);
        if (found == nullptr) return error(CelErrorKind::no_such_key, fmt::format("no such key: '{}'", node.name));
        return *found;
    }

    [[gnu::noinline]] Result has(const Node& node) {
        auto operand = eval(*node.children[0]);
        if (!operand) return operand;
        if (!operand->is(ValueKind::map))
            return error(CelErrorKind::no_matching_overload,
                         fmt::format("has() cannot test a field of type '{}'", operand->type_name()));
        return Value::boolean(find_key(operand->as_map(), node.value) != nullptr);
    }

    [[gnu::noinline]] Result index(const Node& node) {
        auto target = eval(*node.children[0]);
        if (!target) return target;
        auto key = eval(*node.children[1]);
        if (!key) return key;
        if (target->is(ValueKind::list)) {
            const List& list = target->as_list();
            std::optional<std::int64_t> position;
            if (key->is(ValueKind::int64)) position = key->as_int();
            else if (key->is(ValueKind::uint64))
                position = key->as_uint() > static_cast<std::uint64_t>(INT64_MAX)
                               ? -1
                               : static_cast<std::int64_t>(key->as_uint());
            else if (key->is(ValueKind::double_) && key->as_double() == std::trunc(key->as_double()) &&
                     std::abs(key->as_double()) < 9.2e18)
                position = static_cast<std::int64_t>(key->as_double());
            if (!position) return overload("_[_]", {&*target, &*key});
            if (*position < 0 || static_cast<std::uint64_t>(*position) >= list.size())
                return error(CelErrorKind::index_out_of_range,
                             fmt::format("index out of range: {}", debug_string(*key)));
            return list[static_cast<std::size_t>(*position)];
        }
        if (target->is(ValueKind::map)) {
            if (!is_map_key(*key) && !key->is(ValueKind::double_)) return overload("_[_]", {&*target, &*key});
            const Value* found = find_key(target->as_map(), *key);
            if (found == nullptr)
                return error(CelErrorKind::no_such_key, "no such key" + shown_key(*node.children[1], *key));
            return *found;
        }
        return overload("_[_]", {&*target, &*key});
    }

    [[gnu::noinline]] Result call(const Node& node) {
        // The name first: an unknown function is reported as such even when
        // its arguments could not be evaluated.
        const detail::Function function = node.function;
        if (function == nullptr)
            return undeclared(node.name, fmt::format("undeclared reference to function '{}'", node.name));
        std::vector<Value> values;
        values.reserve(node.children.size());
        for (const auto& child : node.children) {
            auto v = eval(*child);
            if (!v) return v;
            values.push_back(std::move(*v));
        }
        if (node.receiver_call) return function(meter_, &values[0], std::span<const Value>(values).subspan(1));
        return function(meter_, nullptr, std::span<const Value>(values));
    }

    [[gnu::noinline]] Result list(const Node& node) {
        if (auto charged = meter_.charge_collection(node.children.size()); !charged)
            return std::unexpected(charged.error());
        List elements;
        elements.reserve(node.children.size());
        for (const auto& child : node.children) {
            auto v = eval(*child);
            if (!v) return v;
            elements.push_back(std::move(*v));
        }
        return Value::list(std::move(elements));
    }

    [[gnu::noinline]] Result map(const Node& node) {
        if (auto charged = meter_.charge_collection(node.children.size() / 2); !charged)
            return std::unexpected(charged.error());
        Map entries;
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
            auto key = eval(*node.children[i]);
            if (!key) return key;
            auto value = eval(*node.children[i + 1]);
            if (!value) return value;
            if (!is_map_key(*key))
                return error(CelErrorKind::invalid_argument,
                             fmt::format("unsupported map key type: {}", key->type_name()));
            if (entries.contains(*key))
                return error(CelErrorKind::invalid_argument, "duplicate map key" + shown_key(*node.children[i], *key));
            entries.emplace(std::move(*key), std::move(*value));
        }
        return Value::map(std::move(entries));
    }

    [[gnu::noinline]] Result conditional(const Node& node) {
        auto condition = eval(*node.children[0]);
        if (!condition) return condition;
        if (!condition->is(ValueKind::boolean)) return overload("_?_:_", {&*condition});
        return eval(*node.children[condition->as_bool() ? 1 : 2]);
    }

    // && and || take any order: a false (for &&) or true (for ||) operand
    // decides the result even when another operand failed.
    [[gnu::noinline]] Result logical(const Node& node, bool is_and) {
        std::optional<CelError> first_error;
        for (const auto& child : node.children) {
            auto v = eval(*child);
            if (v && v->is(ValueKind::boolean)) {
                if (v->as_bool() != is_and) return Value::boolean(!is_and);
                continue;
            }
            if (!v && is_fatal(v.error())) return v;
            if (!first_error) first_error = v ? overload(is_and ? "_&&_" : "_||_", {&*v}).error() : v.error();
        }
        if (first_error) return std::unexpected(std::move(*first_error));
        return Value::boolean(is_and);
    }

    [[gnu::noinline]] Result unary(const Node& node) {
        auto operand = eval(*node.children[0]);
        if (!operand) return operand;
        if (node.op == Operator::logical_not) {
            if (!operand->is(ValueKind::boolean)) return overload("!_", {&*operand});
            return Value::boolean(!operand->as_bool());
        }
        switch (operand->kind()) {
            case ValueKind::int64:
                if (operand->as_int() == INT64_MIN) return error(CelErrorKind::overflow, "int overflow");
                return Value::int64(-operand->as_int());
            case ValueKind::double_: return Value::double_(-operand->as_double());
            case ValueKind::duration: return from_time(negate(operand->as_duration()));
            default: return overload("-_", {&*operand});
        }
    }

    // A chain of one left-associative operator is folded from the left.
    [[gnu::noinline]] Result binary(const Node& node) {
        auto lhs = eval(*node.children[0]);
        if (!lhs) return lhs;
        for (std::size_t i = 1; i < node.children.size(); ++i) {
            auto rhs = eval(*node.children[i]);
            if (!rhs) return rhs;
            lhs = apply_binary(node, *lhs, *rhs);
            if (!lhs) return lhs;
        }
        return lhs;
    }

    Result apply_binary(const Node& node, const Value& a, const Value& b) {
        switch (node.op) {
            case Operator::equal:
            case Operator::not_equal: {
                std::uint64_t work = 0;
                const bool same = equals(a, b, &work);
                if (auto charged = meter_.charge(work); !charged) return std::unexpected(charged.error());
                return Value::boolean(same == (node.op == Operator::equal));
            }
            case Operator::less:
            case Operator::less_equal:
            case Operator::greater:
            case Operator::greater_equal: return relation(node.op, a, b);
            case Operator::in: return membership(a, b);
            case Operator::add: return add(a, b);
            case Operator::subtract: return subtract(a, b);
            case Operator::multiply:
            case Operator::divide:
            case Operator::modulo: return multiplicative(node.op, a, b);
            default: return overload(detail::operator_name(node.op), {&a, &b});
        }
    }

    [[gnu::noinline]] Result relation(Operator op, const Value& a, const Value& b) {
        const auto order = compare(a, b);
        if (!order) return overload(detail::operator_name(op), {&a, &b});
        if (a.is(ValueKind::string) || a.is(ValueKind::bytes)) {
            const std::size_t length = a.is(ValueKind::string) ? a.as_string().size() : a.as_bytes().size();
            if (auto charged = meter_.charge(length / 8); !charged) return std::unexpected(charged.error());
        }
        switch (op) {
            case Operator::less: return Value::boolean(*order < 0);
            case Operator::less_equal: return Value::boolean(*order <= 0);
            case Operator::greater: return Value::boolean(*order > 0);
            default: return Value::boolean(*order >= 0);
        }
    }

    [[gnu::noinline]] Result membership(const Value& element, const Value& container) {
        if (container.is(ValueKind::list)) {
            std::uint64_t work = 0;
            bool found = false;
            for (const Value& candidate : container.as_list())
                if (equals(element, candidate, &work)) {
                    found = true;
                    break;
                }
            if (auto charged = meter_.charge(work); !charged) return std::unexpected(charged.error());
            return Value::boolean(found);
        }
        if (container.is(ValueKind::map)) {
            if (!is_map_key(element) && !element.is(ValueKind::double_)) return overload("@in", {&element, &container});
            return Value::boolean(find_key(container.as_map(), element) != nullptr);
        }
        return overload("@in", {&element, &container});
    }

    [[gnu::noinline]] Result add(const Value& a, const Value& b) {
        if (a.kind() == b.kind()) {
            switch (a.kind()) {
                case ValueKind::int64: {
                    std::int64_t out;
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
                    const std::size_t size = a.as_string().size() + b.as_string().size();
                    if (auto charged = meter_.charge_text(size); !charged) return std::unexpected(charged.error());
                    return Value::string(a.as_string() + b.as_string());
                }
                case ValueKind::bytes: {
                    const std::size_t size = a.as_bytes().size() + b.as_bytes().size();
                    if (auto charged = meter_.charge_text(size); !charged) return std::unexpected(charged.error());
                    return Value::bytes(a.as_bytes() + b.as_bytes());
                }
                case ValueKind::list: {
                    const List& la = a.as_list();
                    const List& lb = b.as_list();
                    if (auto charged = meter_.charge_collection(la.size() + lb.size()); !charged)
                        return std::unexpected(charged.error());
                    List joined;
                    joined.reserve(la.size() + lb.size());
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
        if (a.is(ValueKind::timestamp) && b.is(ValueKind::duration))
            return from_time(cel::subtract(a.as_timestamp(), b.as_duration()));
        return overload("_-_", {&a, &b});
    }

    [[gnu::noinline]] Result multiplicative(Operator op, const Value& a, const Value& b) {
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
                if (x == INT64_MIN && y == -1) return error(CelErrorKind::overflow, "int overflow");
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
                if (op == Operator::divide) return Value::double_(a.as_double() / b.as_double());
                break;
            default: break;
        }
        return overload(detail::operator_name(op), {&a, &b});
    }

    [[gnu::noinline]] Result comprehension(const Node& node) {
        static constexpr const char* names[] = {"all", "exists", "exists_one", "map", "map", "filter"};
        const char* name = names[static_cast<int>(node.macro)];
        auto range = eval(*node.children[0]);
        if (!range) return range;
        // A map is iterated over its keys.
        std::vector<Value> keys;
        const List* elements = nullptr;
        if (range->is(ValueKind::list)) {
            elements = &range->as_list();
        } else if (range->is(ValueKind::map)) {
            if (auto charged = meter_.charge_collection(range->as_map().size()); !charged)
                return std::unexpected(charged.error());
            for (const auto& entry : range->as_map()) keys.push_back(entry.first);
            elements = &keys;
        } else {
            return overload(name, {&*range});
        }

        ScopeGuard scope(scopes_, &node.name);
        std::optional<CelError> first_error;
        std::size_t matched = 0;
        List results;
        for (const Value& element : *elements) {
            if (auto charged = meter_.charge(1); !charged) return std::unexpected(charged.error());
            scope.set(element);
            switch (node.macro) {
                case Macro::all:
                case Macro::exists: {
                    const bool is_all = node.macro == Macro::all;
                    auto v = eval(*node.children[1]);
                    if (v && v->is(ValueKind::boolean)) {
                        if (v->as_bool() != is_all) return Value::boolean(!is_all);
                        break;
                    }
                    if (!v && is_fatal(v.error())) return v;
                    if (!first_error) first_error = v ? overload(name, {&*v}).error() : v.error();
                    break;
                }
                case Macro::exists_one:
                case Macro::filter:
                case Macro::map_filter: {
                    auto v = eval(*node.children[1]);
                    if (!v) return v;
                    if (!v->is(ValueKind::boolean)) return overload(name, {&*v});
                    if (!v->as_bool()) break;
                    if (node.macro == Macro::exists_one) {
                        ++matched;
                        break;
                    }
                    if (node.macro == Macro::filter) {
                        if (auto charged = meter_.grow_collection(results.size() + 1); !charged)
                            return std::unexpected(charged.error());
                        results.push_back(element);
                        break;
                    }
                    auto mapped = eval(*node.children[2]);
                    if (!mapped) return mapped;
                    if (auto charged = meter_.grow_collection(results.size() + 1); !charged)
                        return std::unexpected(charged.error());
                    results.push_back(std::move(*mapped));
                    break;
                }
                case Macro::map: {
                    auto mapped = eval(*node.children[1]);
                    if (!mapped) return mapped;
                    if (auto charged = meter_.grow_collection(results.size() + 1); !charged)
                        return std::unexpected(charged.error());
                    results.push_back(std::move(*mapped));
                    break;
                }
            }
        }
        switch (node.macro) {
            case Macro::all:
            case Macro::exists:
                if (first_error) return std::unexpected(std::move(*first_error));
                return Value::boolean(node.macro == Macro::all);
            case Macro::exists_one: return Value::boolean(matched == 1);
            default: return Value::list(std::move(results));
        }
    }
};

}  // namespace

std::expected<Value, CelError> evaluate(const Expression& expression, const Activation& activation,
                                        const Limits& limits) {
    Evaluator evaluator(activation, limits);
    return evaluator.eval(expression.root());
}

}  // namespace installer_commons::platform::cel

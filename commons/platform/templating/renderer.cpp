#include "commons/platform/templating/renderer.h"

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filters.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace installer_commons::platform::templating::detail {
namespace {

using Wide = __int128;

Wide wide(const Json& json) {
    return json.is_number_unsigned() ? static_cast<Wide>(json.get<std::uint64_t>())
                                     : static_cast<Wide>(json.get<std::int64_t>());
}

std::string key_text(const Json& key) {
    return key.is_string() ? fmt::format("'{}'", key.get_ref<const std::string&>()) : printed(key);
}

class Renderer {
public:
    Renderer(const Json& context, const std::string& name, const TemplateSettings& settings)
        : context_(context), name_(name), settings_(settings) {}

    std::string run(const std::vector<Node>& nodes) {
        render_body(nodes);
        return std::move(out_);
    }

private:
    CallSite site(std::size_t line) const { return CallSite{name_, line, settings_.max_output_bytes}; }

    [[noreturn]] void invalid(std::size_t line, std::string detail) const {
        raise(TemplateErrorKind::invalid_operation, std::move(detail), name_, line);
    }

    // The JSON value of a value that is about to be used; using an undefined
    // value (or the bare range function) is an error at this line.
    const Json& need(const Value& value, std::size_t line) const {
        if (value.is_undefined()) raise(TemplateErrorKind::undefined_value, value.undefined_reason(), name_, line);
        if (value.is_function()) invalid(line, "'range' is a function and can only be called");
        return value.json();
    }
    // Values are JSON, whose mappings have text keys: a number, boolean or
    // none as a key stands for its printed text ({1: 2} is {"1": 2}), which
    // is also how such a mapping prints as JSON.
    static bool is_scalar_key(const Json& key) { return key.is_number() || key.is_boolean() || key.is_null(); }

    bool truth(const Value& value, std::size_t line) const {
        return !value.is_lenient_undefined() && truthy(need(value, line));
    }
    // The JSON of a temporary dies with it: keep the value in a variable.
    const Json& need(Value&&, std::size_t) const = delete;

    // ---- statements ----

    void render_body(const std::vector<Node>& body) {
        for (const Node& node : body) render_node(node);
    }

    void charge(std::size_t line) {
        if (++steps_ > settings_.max_work_steps) {
            raise(TemplateErrorKind::work_limit,
                  fmt::format("rendering takes more than the limit of {} steps", settings_.max_work_steps), name_,
                  line);
        }
    }

    void render_node(const Node& node) {
        charge(node.line);
        switch (node.kind) {
            case NodeKind::text: out_ += node.text; break;
            case NodeKind::output: {
                Value value = eval(*node.expression);
                if (!value.is_lenient_undefined()) append_printed(out_, need(value, node.expression->line));
                break;
            }
            case NodeKind::if_block: render_if(node); break;
            case NodeKind::for_block: render_for(node); break;
        }
        if (out_.size() > settings_.max_output_bytes) {
            raise(TemplateErrorKind::size_limit,
                  fmt::format("the rendered text exceeds the limit of {} bytes", settings_.max_output_bytes), name_,
                  node.line);
        }
    }

    void render_if(const Node& node) {
        for (const Branch& branch : node.branches) {
            Value condition = eval(*branch.condition);
            if (truth(condition, branch.condition->line)) {
                render_body(branch.body);
                return;
            }
        }
        render_body(node.else_body);
    }

    void render_for(const Node& node) {
        Value iterable = eval(*node.expression);
        if (iterable.is_lenient_undefined()) {
            render_body(node.else_body);
            return;
        }
        const Json& json = need(iterable, node.expression->line);
        auto iterated = iteration_items(iterable);
        if (!iterated) {
            invalid(node.expression->line,
                    fmt::format("{} is {} and cannot be iterated", subject(*node.expression), kind_phrase(json)));
        }
        std::vector<Value>& items = *iterated;
        if (items.empty()) {
            render_body(node.else_body);
            return;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            charge(node.line);
            Json loop{{"index", i + 1},
                      {"index0", i},
                      {"first", i == 0},
                      {"last", i + 1 == items.size()},
                      {"length", items.size()}};
            locals_.emplace_back(node.target, std::move(items[i]));
            locals_.emplace_back("loop", Value::of(std::move(loop)));
            render_body(node.branches.front().body);
            locals_.pop_back();
            locals_.pop_back();
        }
    }

    // ---- expressions ----

    Value eval(const Expr& e) {
        charge(e.line);
        switch (e.kind) {
            case ExprKind::literal: return Value::view(e.literal);
            case ExprKind::name: return lookup(e);
            case ExprKind::attribute: return attribute(e);
            case ExprKind::item: return item(e);
            case ExprKind::negate:
            case ExprKind::unary_plus: return unary(e);
            case ExprKind::binary: return binary(e);
            case ExprKind::concat: {
                std::string text;
                for (const ExprPtr& operand : e.operands) {
                    Value part = eval(*operand);
                    if (!part.is_lenient_undefined()) append_printed(text, need(part, operand->line));
                    check_size(text.size(), site(e.line));
                }
                return Value::of(std::move(text));
            }
            case ExprKind::compare: return compare(e);
            case ExprKind::logical_and: {
                Value left = eval(*e.operands[0]);
                if (!truth(left, e.operands[0]->line)) return left;
                return eval(*e.operands[1]);
            }
            case ExprKind::logical_or: {
                Value left = eval(*e.operands[0]);
                if (truth(left, e.operands[0]->line)) return left;
                return eval(*e.operands[1]);
            }
            case ExprKind::logical_not: {
                Value operand = eval(*e.operands[0]);
                return Value::of(!truth(operand, e.operands[0]->line));
            }
            case ExprKind::conditional: {
                Value condition = eval(*e.operands[1]);
                if (truth(condition, e.operands[1]->line)) return eval(*e.operands[0]);
                if (e.operands.size() > 2) return eval(*e.operands[2]);
                return Value::lenient_undefined("the inline if has no else part and its condition is false");
            }
            case ExprKind::filter: return filter(e);
            case ExprKind::test: return test(e);
            case ExprKind::call: return call(e);
            case ExprKind::list: {
                Json list = Json::array();
                for (const ExprPtr& operand : e.operands) {
                    Value element = eval(*operand);
                    list.push_back(need(element, operand->line));
                }
                return Value::of(std::move(list));
            }
            case ExprKind::dict: {
                Json dict = Json::object();
                for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
                    Value key_value = eval(*e.operands[i]);
                    const Json& key = need(key_value, e.operands[i]->line);
                    if (!key.is_string() && !is_scalar_key(key))
                        invalid(e.operands[i]->line,
                                fmt::format("a mapping key must be a string, a number, a boolean or none, not {}",
                                            type_name(key)));
                    Value member = eval(*e.operands[i + 1]);
                    dict[key.is_string() ? key.get<std::string>() : printed(key)] =
                        need(member, e.operands[i + 1]->line);
                }
                return Value::of(std::move(dict));
            }
        }
        invalid(e.line, "unsupported expression");
    }

    Value lookup(const Expr& e) const {
        for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
            if (it->first == e.name) return it->second;
        }
        if (context_.is_object()) {
            auto found = context_.find(e.name);
            if (found != context_.end()) return Value::view(*found);
        }
        if (e.name == "range") return Value::range_function();
        return Value::undefined(fmt::format("'{}' is undefined", e.name));
    }

    // Attributes and items of undefined stay undefined (the first reason is
    // kept); of none or a missing member they become undefined with a
    // reason naming the expression. Looking into the lenient undefined is
    // an error at once, as in Jinja, so that `(x if c).a` cannot pass
    // unnoticed where `c` is false.
    void refuse_lenient(const Value& base, std::size_t line) const {
        if (base.is_lenient_undefined())
            raise(TemplateErrorKind::undefined_value, base.undefined_reason(), name_, line);
    }

    Value attribute(const Expr& e) {
        const Expr& object = *e.operands[0];
        Value base = eval(object);
        refuse_lenient(base, object.line);
        if (base.is_undefined()) return base;
        if (base.is_function())
            return Value::undefined(fmt::format("{} has no attribute '{}'", subject(object), e.name));
        const Json& json = base.json();
        if (json.is_object()) {
            auto found = json.find(e.name);
            if (found != json.end()) return base.child(*found);
            return Value::undefined(fmt::format("{} has no attribute '{}'", subject(object), e.name));
        }
        if (json.is_null()) {
            return Value::undefined(fmt::format("{} is none, so it has no attribute '{}'", subject(object), e.name));
        }
        return Value::undefined(
            fmt::format("{} is {} and has no attribute '{}'", subject(object), kind_phrase(json), e.name));
    }

    Value item(const Expr& e) {
        const Expr& object = *e.operands[0];
        Value base = eval(object);
        Value key_value = eval(*e.operands[1]);
        const Json& key = need(key_value, e.operands[1]->line);
        refuse_lenient(base, object.line);
        if (base.is_undefined()) return base;
        if (base.is_function())
            return Value::undefined(fmt::format("{} has no item {}", subject(object), key_text(key)));
        const Json& json = base.json();
        if (json.is_object() && (key.is_string() || is_scalar_key(key))) {
            auto found = json.find(key.is_string() ? key.get_ref<const std::string&>() : printed(key));
            if (found != json.end()) return base.child(*found);
        } else if ((json.is_array() || json.is_string()) && key.is_number_integer()) {
            Wide index = wide(key);
            if (json.is_array()) {
                auto size = static_cast<Wide>(json.size());
                if (index < 0) index += size;
                if (index >= 0 && index < size) return base.child(json[static_cast<std::size_t>(index)]);
            } else {
                std::string_view text = json.get_ref<const std::string&>();
                std::vector<std::size_t> starts;
                for (std::size_t at = 0; at < text.size(); at += code_point_length(text, at)) starts.push_back(at);
                auto size = static_cast<Wide>(starts.size());
                if (index < 0) index += size;
                if (index >= 0 && index < size) {
                    std::size_t at = starts[static_cast<std::size_t>(index)];
                    return Value::of(std::string(text.substr(at, code_point_length(text, at))));
                }
            }
        } else if (json.is_null()) {
            return Value::undefined(fmt::format("{} is none, so it has no item {}", subject(object), key_text(key)));
        }
        return Value::undefined(fmt::format("{} has no item {}", subject(object), key_text(key)));
    }

    Json from_wide(Wide number, std::size_t line) const {
        if (number >= std::numeric_limits<std::int64_t>::min() && number <= std::numeric_limits<std::int64_t>::max()) {
            return Json(static_cast<std::int64_t>(number));
        }
        if (number >= 0 && number <= static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())) {
            return Json(static_cast<std::uint64_t>(number));
        }
        invalid(line, "integer overflow");
    }

    Value unary(const Expr& e) {
        Value operand_value = eval(*e.operands[0]);
        const Json& operand = need(operand_value, e.operands[0]->line);
        const char* op = e.kind == ExprKind::negate ? "-" : "+";
        if (!operand.is_number())
            invalid(e.line, fmt::format("unary '{}' needs a number, not {}", op, type_name(operand)));
        if (e.kind == ExprKind::unary_plus) return Value::of(operand);
        if (operand.is_number_float()) return Value::of(-operand.get<double>());
        return Value::of(from_wide(-wide(operand), e.line));
    }

    [[noreturn]] void unsupported(const Expr& e, const Json& left, const Json& right) const {
        invalid(e.line,
                fmt::format("'{}' is not supported between {} and {}", e.name, type_name(left), type_name(right)));
    }

    Value binary(const Expr& e) {
        Value left_value = eval(*e.operands[0]);
        const Json& left = need(left_value, e.operands[0]->line);
        Value right_value = eval(*e.operands[1]);
        const Json& right = need(right_value, e.operands[1]->line);
        const std::string& op = e.name;
        if (left.is_number() && right.is_number()) return Value::of(arithmetic(e, left, right));
        if (op == "+" && left.is_string() && right.is_string()) {
            check_size(left.get_ref<const std::string&>().size() + right.get_ref<const std::string&>().size(),
                       site(e.line));
            return Value::of(left.get<std::string>() + right.get<std::string>());
        }
        if (op == "+" && left.is_array() && right.is_array()) {
            check_size(left.size() + right.size(), site(e.line));
            Json joined = left;
            for (const Json& element : right) joined.push_back(element);
            return Value::of(std::move(joined));
        }
        if (op == "*" && (left.is_number_integer() != right.is_number_integer()) &&
            (left.is_string() || left.is_array() || right.is_string() || right.is_array())) {
            const Json& sequence = left.is_number_integer() ? right : left;
            const Json& count_json = left.is_number_integer() ? left : right;
            Wide count = std::max<Wide>(0, wide(count_json));
            Wide unit = sequence.is_string() ? static_cast<Wide>(sequence.get_ref<const std::string&>().size())
                                             : static_cast<Wide>(sequence.size());
            if (unit * count > static_cast<Wide>(settings_.max_output_bytes)) {
                raise(TemplateErrorKind::size_limit,
                      fmt::format(
                          "repeating a {} {} times exceeds the limit of {}", type_name(sequence),
                          static_cast<std::int64_t>(std::min<Wide>(count, std::numeric_limits<std::int64_t>::max())),
                          settings_.max_output_bytes),
                      name_, e.line);
            }
            if (sequence.is_string()) {
                std::string text;
                for (Wide i = 0; i < count; ++i) text += sequence.get_ref<const std::string&>();
                return Value::of(std::move(text));
            }
            Json list = Json::array();
            for (Wide i = 0; i < count; ++i) {
                for (const Json& element : sequence) list.push_back(element);
            }
            return Value::of(std::move(list));
        }
        unsupported(e, left, right);
    }

    Json arithmetic(const Expr& e, const Json& left, const Json& right) const {
        const std::string& op = e.name;
        bool integral = left.is_number_integer() && right.is_number_integer();
        if (op == "/") {
            double divisor = right.get<double>();
            if (divisor == 0.0) invalid(e.line, "division by zero");
            return Json(left.get<double>() / divisor);
        }
        if (integral) {
            Wide a = wide(left), b = wide(right);
            if (op == "+") return from_wide(a + b, e.line);
            if (op == "-") return from_wide(a - b, e.line);
            if (op == "*") {
                // Both fit in 65 bits, so the product fits in 130: check
                // before multiplying rather than after.
                Wide limit = static_cast<Wide>(std::numeric_limits<std::uint64_t>::max());
                if (a != 0 && b != 0 && ((a < 0 ? -a : a) > limit / (b < 0 ? -b : b)))
                    invalid(e.line, "integer overflow");
                return from_wide(a * b, e.line);
            }
            if (b == 0) invalid(e.line, op == "%" ? "modulo by zero" : "division by zero");
            // Floor division and a remainder with the divisor's sign, so
            // that a == (a // b) * b + a % b for negative numbers too.
            Wide quotient = a / b, remainder = a % b;
            if (remainder != 0 && ((remainder < 0) != (b < 0))) {
                quotient -= 1;
                remainder += b;
            }
            return from_wide(op == "//" ? quotient : remainder, e.line);
        }
        double a = left.get<double>(), b = right.get<double>();
        if (op == "+") return Json(a + b);
        if (op == "-") return Json(a - b);
        if (op == "*") return Json(a * b);
        if (b == 0.0) invalid(e.line, op == "%" ? "modulo by zero" : "division by zero");
        // Python's float floor division and remainder: from fmod, so that
        // 1 // 0.1 is 9.0 (0.1 is a little more than a tenth), with the
        // divisor's sign on the remainder and signed zeros as Python gives them.
        double remainder = std::fmod(a, b);
        double quotient = (a - remainder) / b;
        if (remainder != 0.0) {
            if ((b < 0) != (remainder < 0)) {
                remainder += b;
                quotient -= 1.0;
            }
        } else {
            remainder = std::copysign(0.0, b);
        }
        if (op == "%") return Json(remainder);
        if (quotient == 0.0) return Json(std::copysign(0.0, a / b));
        double floored = std::floor(quotient);
        if (quotient - floored > 0.5) floored += 1.0;
        return Json(floored);
    }

    bool contains(const Expr& e, const Json& needle, const Json& haystack) const {
        if (haystack.is_string()) {
            if (!needle.is_string())
                invalid(e.line, fmt::format("'in <string>' needs a string on the left, not {}", type_name(needle)));
            return haystack.get_ref<const std::string&>().find(needle.get_ref<const std::string&>()) !=
                   std::string::npos;
        }
        if (haystack.is_array()) {
            for (const Json& element : haystack) {
                if (equal(needle, element)) return true;
            }
            return false;
        }
        if (haystack.is_object()) {
            // Mapping keys are looked up by hash in Jinja, and a list or a
            // mapping has none.
            if (needle.is_array() || needle.is_object())
                invalid(e.line, fmt::format("'in <mapping>' cannot look up a {}", type_name(needle)));
            return needle.is_string() && haystack.contains(needle.get_ref<const std::string&>());
        }
        not_a_container(e, haystack);
    }

    [[noreturn]] void not_a_container(const Expr& e, const Json& haystack) const {
        invalid(e.line, fmt::format("'in' needs a string, list or mapping on the right, not {}", type_name(haystack)));
    }

    // Jinja's lenient undefined equals only its like, holds nothing and is
    // in no list or mapping; ordering it, or looking for it in a string, is
    // an error. The (strict) undefined on the other side is an error, as
    // always.
    bool compare_lenient(const Expr& e, const std::string& op, const Value& left, std::size_t left_line,
                         const Value& right, std::size_t right_line) const {
        const bool left_lenient = left.is_lenient_undefined();
        const bool right_lenient = right.is_lenient_undefined();
        if (!left_lenient) need(left, left_line);
        if (!right_lenient) need(right, right_line);
        if (op == "==" || op == "!=") return (left_lenient && right_lenient) == (op == "==");
        if (op != "in" && op != "not in") {
            raise(TemplateErrorKind::undefined_value, (left_lenient ? left : right).undefined_reason(), name_,
                  left_lenient ? left_line : right_line);
        }
        if (!right_lenient) {
            const Json& haystack = right.json();
            if (haystack.is_string())
                invalid(e.line, "'in <string>' needs a string on the left, not an undefined value");
            if (!haystack.is_array() && !haystack.is_object()) not_a_container(e, haystack);
        }
        return op == "not in";
    }

    Value compare(const Expr& e) {
        Value left_value = eval(*e.operands[0]);
        for (std::size_t i = 0; i < e.operators.size(); ++i) {
            Value right_value = eval(*e.operands[i + 1]);
            const std::string& op = e.operators[i];
            if (left_value.is_lenient_undefined() || right_value.is_lenient_undefined()) {
                if (!compare_lenient(e, op, left_value, e.operands[i]->line, right_value, e.operands[i + 1]->line))
                    return Value::of(false);
                left_value = std::move(right_value);
                continue;
            }
            const Json& left = need(left_value, e.operands[i]->line);
            const Json& right = need(right_value, e.operands[i + 1]->line);
            bool result = false;
            if (op == "==") result = equal(left, right);
            else if (op == "!=") result = !equal(left, right);
            else if (op == "in") result = contains(e, left, right);
            else if (op == "not in") result = !contains(e, left, right);
            else {
                auto ordering = order(left, right);
                if (!ordering) {
                    invalid(e.line, fmt::format("'{}' is not supported between {} and {}", op, type_name(left),
                                                type_name(right)));
                }
                // NaN is unordered: every comparison with it is false.
                result = op == "<"    ? *ordering < 0
                         : op == "<=" ? *ordering <= 0
                         : op == ">"  ? *ordering > 0
                                      : *ordering >= 0;
            }
            if (!result) return Value::of(false);
            left_value = std::move(right_value);
        }
        return Value::of(true);
    }

    Value filter(const Expr& e) {
        const FilterSpec& spec = *e.filter;
        Value input = eval(*e.operands[0]);
        const bool taken = spec.undefined_input == UndefinedInput::any ||
                           (spec.undefined_input == UndefinedInput::lenient && input.is_lenient_undefined());
        if (!taken || input.is_function()) need(input, e.operands[0]->line);
        std::vector<Value> positional;
        std::vector<std::pair<std::string, Value>> keywords;
        for (std::size_t i = 1; i < e.operands.size(); ++i) {
            Value argument = eval(*e.operands[i]);
            // Each filter decides what the lenient undefined means as its
            // argument: the empty text, false, or an error.
            if (!argument.is_lenient_undefined()) need(argument, e.operands[i]->line);
            const std::string& keyword = e.argument_names[i - 1];
            if (keyword.empty()) positional.push_back(std::move(argument));
            else keywords.emplace_back(keyword, std::move(argument));
        }
        CallSite call_site = site(e.line);
        BoundArguments arguments = bind_arguments(spec, std::move(positional), std::move(keywords), call_site);
        return spec.apply(input, arguments, call_site);
    }

    Value test(const Expr& e) {
        const TestSpec& spec = *e.test;
        Value input = eval(*e.operands[0]);
        bool result = false;
        if (input.is_function()) {
            result = spec.name == "defined";
        } else if (input.is_lenient_undefined() && !spec.accepts_undefined) {
            result = spec.lenient_answer;
        } else {
            if (!spec.accepts_undefined) need(input, e.operands[0]->line);
            result = spec.check(input);
        }
        return Value::of(result != e.negated);
    }

    Value call(const Expr& e) {
        const Expr& callee = *e.operands[0];
        Value function = eval(callee);
        if (function.is_undefined())
            raise(TemplateErrorKind::undefined_value, function.undefined_reason(), name_, callee.line);
        if (!function.is_function()) invalid(e.line, fmt::format("{} is not callable", subject(callee)));
        std::vector<std::int64_t> bounds;
        for (std::size_t i = 1; i < e.operands.size(); ++i) {
            if (!e.argument_names[i - 1].empty()) invalid(e.line, "range() takes no keyword arguments");
            Value argument_value = eval(*e.operands[i]);
            const Json& argument = need(argument_value, e.operands[i]->line);
            if (!argument.is_number_integer() ||
                (argument.is_number_unsigned() &&
                 argument.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
                invalid(e.line, fmt::format("range() needs integers, not {}", type_name(argument)));
            }
            bounds.push_back(argument.get<std::int64_t>());
        }
        if (bounds.empty() || bounds.size() > 3)
            invalid(e.line, fmt::format("range() takes 1 to 3 arguments, {} given", bounds.size()));
        Wide start = bounds.size() == 1 ? 0 : bounds[0];
        Wide stop = bounds.size() == 1 ? bounds[0] : bounds[1];
        Wide step = bounds.size() == 3 ? bounds[2] : 1;
        if (step == 0) invalid(e.line, "range() step must not be zero");
        Wide length = step > 0 ? (stop > start ? (stop - start + step - 1) / step : 0)
                               : (start > stop ? (start - stop - step - 1) / -step : 0);
        if (length > static_cast<Wide>(settings_.max_range_length)) {
            raise(TemplateErrorKind::size_limit,
                  fmt::format("a range of {} items exceeds the limit of {}", static_cast<std::uint64_t>(length),
                              settings_.max_range_length),
                  name_, e.line);
        }
        Json list = Json::array();
        for (Wide i = 0; i < length; ++i) list.push_back(static_cast<std::int64_t>(start + i * step));
        return Value::of(std::move(list));
    }

    const Json& context_;
    const std::string& name_;
    const TemplateSettings& settings_;
    std::string out_;
    std::vector<std::pair<std::string_view, Value>> locals_;
    std::size_t steps_ = 0;
};

}  // namespace

std::string render_nodes(const std::vector<Node>& nodes, const Json& context, const std::string& name,
                         const TemplateSettings& settings) {
    return Renderer(context, name, settings).run(nodes);
}

}  // namespace installer_commons::platform::templating::detail

/*
 * Evaluates the arithmetic, comparison and membership operators of template expressions, following
 * Python's rules for numbers, texts and lists. An operator call first settles undefined values and
 * objects, then works on the JSON inside the operands. Integers are computed in 128 bits and
 * narrowed through one checked helper, so an overflow raises instead of wrapping. Operations that
 * build or scan something large charge the call site or check its limits along the way. Membership
 * tests reuse the equality comparison, so both agree on what counts as equal.
 */
#include "commons/platform/templating/operators.h"

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/python_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace installer_commons::platform::templating::detail {
namespace {

using Wide = __int128;

// Booleans count as 1.0 and 0.0 as in Python; the JSON library's own conversion to double rejects
// them. Integers beyond 2^53 may lose their lowest digits here.
double as_double(const Json& json) {
    if (json.is_boolean()) return json.get<bool>() ? 1.0 : 0.0;
    return json.get<double>();
}

// Gate between a Value and its JSON: an undefined operand raises here. Callers must have ruled out
// objects first, because anything that is not undefined is read as JSON.
const Json& defined(const Value& value, const CallSite& site) {
    if (value.is_undefined()) undefined_error(site, value);
    return value.json();
}

// Narrows a 128-bit result, preferring the signed type and using the unsigned one only above its
// range. 2^63 is therefore stored unsigned, while 2^64 and -2^63 - 1 raise.
Json from_wide(Wide number, const CallSite& site) {
    if (number >= std::numeric_limits<std::int64_t>::min() && number <= std::numeric_limits<std::int64_t>::max()) {
        return Json(static_cast<std::int64_t>(number));
    }
    if (number >= 0 && number <= static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())) {
        return Json(static_cast<std::uint64_t>(number));
    }
    invalid(site, "integer overflow");
}

[[noreturn]] void unsupported(std::string_view op, const Value& left, const Value& right, const CallSite& site) {
    invalid(site, fmt::format("'{}' is not supported between {} and {}", op, type_name(left), type_name(right)));
}

// Python's power: an integer for an integer base and a non-negative integer
// exponent, a float otherwise; a complex result or a float overflow is an
// error.
Json power(const Json& left, const Json& right, const CallSite& site) {
    // A negative exponent leaves the integer path, so 2 ** -1 gives 0.5.
    if (is_integral(left) && is_integral(right) && wide_integer(right) >= 0) {
        Wide base = wide_integer(left);
        Wide exponent = wide_integer(right);
        Wide result = 1;
        const Wide limit = static_cast<Wide>(std::numeric_limits<std::uint64_t>::max());
        // Tests by division before multiplying, so the product itself can never overflow 128 bits.
        // The bound is on magnitude only; a negative result below the signed range is refused
        // later by from_wide.
        const auto multiply = [&](Wide a, Wide b) {
            if (a != 0 && b != 0 && (a < 0 ? -a : a) > limit / (b < 0 ? -b : b)) invalid(site, "integer overflow");
            return a * b;
        };
        // Square and multiply, one round for each bit of the exponent, so even a huge exponent
        // takes at most 64 rounds. For 3 ** 5 (binary 101) the result becomes 3, the base goes to
        // 9 and then 81, and the last round gives 3 * 81 = 243.
        while (exponent > 0) {
            site.charge();
            if (exponent & 1) result = multiply(result, base);
            exponent >>= 1;
            // The squaring after the last bit is skipped because nothing would use it and it could
            // overflow: 4294967296 ** 1 fits, but its square does not.
            if (exponent > 0) base = multiply(base, base);
        }
        return from_wide(result, site);
    }
    const double a = as_double(left);
    const double b = as_double(right);
    // Checked before std::pow, which would return infinity here rather than fail.
    if (a == 0.0 && b < 0) invalid(site, "zero cannot be raised to a negative power");
    if (a < 0 && std::isfinite(b) && b != std::trunc(b))
        invalid(site, "a negative number to a fractional power is complex");
    const double result = std::pow(a, b);
    // Infinity counts as an overflow only when both operands were finite, as in 10.0 ** 400. An
    // operand that was already infinite may pass its infinity on.
    if (std::isinf(result) && std::isfinite(a) && std::isfinite(b)) invalid(site, "the power is out of range");
    return Json(result);
}

// Both operands must be numbers, and the operator must be one of the seven arithmetic ones: the
// name is not validated, and whatever is left at the end of each branch is treated as a division
// or a remainder. "/" is handled before the integer branch because it gives a float even for
// integers, so 4 / 2 is 2.0.
Json arithmetic(std::string_view op, const Json& left, const Json& right, const CallSite& site) {
    if (op == "**") return power(left, right, site);
    const bool integral = is_integral(left) && is_integral(right);
    if (op == "/") {
        double divisor = as_double(right);
        if (divisor == 0.0) invalid(site, "division by zero");
        return Json(as_double(left) / divisor);
    }
    if (integral) {
        Wide a = wide_integer(left), b = wide_integer(right);
        // Each operand has at most 64 bits of magnitude, so a sum or difference cannot overflow
        // 128 bits and checking afterwards is enough.
        if (op == "+") return from_wide(a + b, site);
        if (op == "-") return from_wide(a - b, site);
        if (op == "*") {
            // Both fit in 65 bits, so the product fits in 130: check
            // before multiplying rather than after.
            Wide limit = static_cast<Wide>(std::numeric_limits<std::uint64_t>::max());
            if (a != 0 && b != 0 && ((a < 0 ? -a : a) > limit / (b < 0 ? -b : b))) invalid(site, "integer overflow");
            return from_wide(a * b, site);
        }
        if (b == 0) invalid(site, op == "%" ? "modulo by zero" : "division by zero");
        // Floor division and a remainder with the divisor's sign, so
        // that a == (a // b) * b + a % b for negative numbers too.
        Wide quotient = a / b, remainder = a % b;
        // C++ division truncates towards zero, so the pair is moved down by one step when the
        // remainder and divisor differ in sign. For -7 and 2 it starts as -3 and -1 and ends as -4
        // and 1.
        if (remainder != 0 && ((remainder < 0) != (b < 0))) {
            quotient -= 1;
            remainder += b;
        }
        return from_wide(op == "//" ? quotient : remainder, site);
    }
    double a = as_double(left), b = as_double(right);
    if (op == "+") return Json(a + b);
    if (op == "-") return Json(a - b);
    if (op == "*") return Json(a * b);
    if (b == 0.0) invalid(site, op == "%" ? "modulo by zero" : "division by zero");
    // Python's float floor division and remainder: from fmod, so that
    // 1 // 0.1 is 9.0 (0.1 is a little more than a tenth), with the
    // divisor's sign on the remainder and signed zeros as Python gives them.
    double remainder = std::fmod(a, b);
    double quotient = (a - remainder) / b;
    if (remainder != 0.0) {
        // The same correction as for integers: -7.5 and 2.0 start with remainder -1.5 and quotient
        // -3.0, and end with 0.5 and -4.0.
        if ((b < 0) != (remainder < 0)) {
            remainder += b;
            quotient -= 1.0;
        }
    } else {
        // std::fmod gives a zero the sign of the dividend, so -4.0 % 2.0 would otherwise be -0.0.
        remainder = std::copysign(0.0, b);
    }
    if (op == "%") return Json(remainder);
    // A zero quotient takes its sign from the true division: 0.0 // -2.0 is -0.0.
    if (quotient == 0.0) return Json(std::copysign(0.0, a / b));
    double floored = std::floor(quotient);
    // The quotient should already be whole, but rounding can leave it just under an integer.
    // Flooring 2.9999999 gives 2, and the gap above one half brings it back to 3.
    if (quotient - floored > 0.5) floored += 1.0;
    return Json(floored);
}

// Repeats a text or list, with a negative count treated as zero. All limits are checked before
// memory is reserved, so keep the checks ahead of the building code.
Value repeated(const Value& sequence_value, const Json& count_json, const CallSite& site) {
    const Json& sequence = sequence_value.json();
    Wide count = std::max<Wide>(0, wide_integer(count_json));
    Wide unit = sequence.is_string() ? static_cast<Wide>(sequence.get_ref<const std::string&>().size())
                                     : static_cast<Wide>(sequence.size());
    // The product is taken in 128 bits, so it cannot wrap past the test. For a list the unit is
    // its element count, not bytes; what the elements weigh is checked separately below.
    if (unit * count > static_cast<Wide>(site.max_bytes())) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("repeating a {} {} times exceeds the limit of {}", type_name(sequence),
                          static_cast<std::int64_t>(std::min<Wide>(count, std::numeric_limits<std::int64_t>::max())),
                          site.max_bytes()),
              site.template_name(), site.line);
    }
    // Nothing repeated any number of times is nothing, made at once.
    if (unit == 0) count = 0;
    if (sequence.is_string()) site.charge_made(static_cast<std::size_t>(unit * count));
    // A list's weight includes 1 for the list itself, so only weight - 1 is multiplied. A list of
    // weight 3 repeated 3 times weighs 1 + 3 * 2 = 7.
    const Extent each = extent_of(sequence_value, site);
    // The copies' weight, as a list holding them counts it (and refuses it
    // past the bound) before any is made.
    if (sequence.is_array() && count > 0)
        container_extent(Extent{each.depth - 1, static_cast<std::uint64_t>(count) * (each.weight - 1)}, site);
    if (sequence.is_string()) {
        // Made by doubling what is made so far: a few large copies rather
        // than one for each repetition of a short text.
        const std::size_t size = static_cast<std::size_t>(unit * count);
        std::string text;
        text.reserve(size);
        // The first copy seeds the doubling; "ab" * 5 then grows through 2, 4 and 8 bytes to 10,
        // the last append being cut to what is missing. With a count of zero nothing is seeded and
        // the loop does not run.
        if (size > 0) text += sequence.get_ref<const std::string&>();
        while (text.size() < size) text.append(text.data(), std::min(text.size(), size - text.size()));
        return Value::of(std::move(text)).with_markup(sequence_value.is_markup());
    }
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(count) * sequence.size());
    for (Wide i = 0; i < count; ++i) {
        for (const Json& element : sequence) list.push_back(element);
    }
    return Value::of(std::move(list), Extent{each.depth, 1 + static_cast<std::uint64_t>(count) * (each.weight - 1)});
}

// Called when at least one side is undefined. A strict undefined raises whatever the operator. A
// lenient one equals only another lenient one, so against 3, "==" is false and "!=" is true;
// ordering it raises.
bool compare_lenient(std::string_view op, const Value& left, const Value& right, const CallSite& site) {
    const bool left_lenient = left.is_lenient_undefined();
    const bool right_lenient = right.is_lenient_undefined();
    if (!left_lenient && left.is_undefined()) undefined_error(site, left);
    if (!right_lenient && right.is_undefined()) undefined_error(site, right);
    if (op == "==" || op == "!=") return (left_lenient && right_lenient) == (op == "==");
    undefined_error(site, left_lenient ? left : right);
}

}  // namespace

Value binary_operation(std::string_view op, const Value& left_value, const Value& right_value, const CallSite& site) {
    // Must come before the object and undefined checks, which would reject such a right operand;
    // here it is handed to the formatter instead.
    if (op == "%" && left_value.is_json() && left_value.json().is_string() && !right_value.is_json())
        return percent_format(left_value, {right_value}, false, site);
    if (left_value.is_object() || right_value.is_object()) unsupported(op, left_value, right_value, site);
    const Json& left = defined(left_value, site);
    const Json& right = defined(right_value, site);
    if (is_numeric(left) && is_numeric(right)) return Value::of(arithmetic(op, left, right, site));
    if (op == "+" && left.is_string() && right.is_string()) {
        // A text marked safe escapes what is added to it, on either side.
        const bool markup = left_value.is_markup() || right_value.is_markup();
        std::string joined;
        // The reservation is capped at the site's limit, so two long texts cannot claim more than
        // that up front.
        joined.reserve(std::min(left.get_ref<const std::string&>().size() + right.get_ref<const std::string&>().size(),
                                site.max_bytes()));
        for (const Value* side : {&left_value, &right_value})
            append_within(joined, side->json().get_ref<const std::string&>(), markup && !side->is_markup(), site);
        return Value::of(std::move(joined)).with_markup(markup);
    }
    if (op == "+" && left.is_array() && right.is_array()) {
        check_size(left.size() + right.size(), site);
        // Both weights include their own list, hence minus 2 for the joined contents and minus 1
        // for the finished list: weights 3 and 4 give contents of 5 and a result of 6. The bound
        // is checked before the left list is copied.
        const Extent left_extent = extent_of(left_value, site);
        const Extent right_extent = extent_of(right_value, site);
        container_extent(
            Extent{std::max(left_extent.depth, right_extent.depth) - 1, left_extent.weight + right_extent.weight - 2},
            site);
        Json joined = left;
        for (const Json& element : right) joined.push_back(element);
        return Value::of(std::move(joined), Extent{std::max(left_extent.depth, right_extent.depth),
                                                   left_extent.weight + right_extent.weight - 1});
    }
    if (op == "*" && (left.is_string() || left.is_array()) && is_integral(right))
        return repeated(left_value, right, site);
    if (op == "*" && (right.is_string() || right.is_array()) && is_integral(left))
        return repeated(right_value, left, site);
    if (op == "%" && left.is_string()) {
        // A tuple is spread into separate format arguments, while a plain list stays one argument,
        // as in Python.
        if (right_value.shape() == Value::Shape::tuple) {
            std::vector<Value> arguments;
            for (const Json& element : right) arguments.push_back(right_value.child(element));
            return percent_format(left_value, std::move(arguments), true, site);
        }
        return percent_format(left_value, {right_value}, false, site);
    }
    unsupported(op, left_value, right_value, site);
}

// An undefined operand passes the type test, being neither object nor JSON, and raises in
// defined() with its own error.
Value negate(const Value& operand_value, const CallSite& site) {
    if (operand_value.is_object() || (operand_value.is_json() && !is_numeric(operand_value.json())))
        invalid(site, fmt::format("unary '-' needs a number, not {}", type_name(operand_value)));
    const Json& operand = defined(operand_value, site);
    if (operand.is_number_float()) return Value::of(-operand.get<double>());
    // Negating in 128 bits lets -2^63 become 2^63, stored unsigned, where a 64-bit negation would
    // overflow. Negating an unsigned value above 2^63 raises.
    return Value::of(from_wide(-wide_integer(operand), site));
}

// Checks its operand in the same order as negate. A boolean becomes the integer 1 or 0; other
// numbers come back unchanged, without a markup flag.
Value unary_plus(const Value& operand_value, const CallSite& site) {
    if (operand_value.is_object() || (operand_value.is_json() && !is_numeric(operand_value.json())))
        invalid(site, fmt::format("unary '+' needs a number, not {}", type_name(operand_value)));
    const Json& operand = defined(operand_value, site);
    if (operand.is_boolean()) return Value::of(operand.get<bool>() ? 1 : 0);
    return operand_value.with_markup(false);
}

// Undefined operands are diverted first, so json() is never asked of one. Equality accepts
// objects, ordering does not, and kinds with no order between them raise.
bool compare(std::string_view op, const Value& left, const Value& right, const CallSite& site) {
    if (left.is_undefined() || right.is_undefined()) return compare_lenient(op, left, right, site);
    // Comparing texts, lists and mappings goes through them.
    if (op == "==" || op == "!=") return equal_charged(left, right, site) == (op == "==");
    if (left.is_object() || right.is_object()) unsupported(op, left, right, site);
    auto ordering = order_charged(left.json(), right.json(), site);
    if (!ordering) unsupported(op, left, right, site);
    // NaN is unordered: every comparison with it is false.
    return op == "<" ? *ordering < 0 : op == "<=" ? *ordering <= 0 : op == ">" ? *ordering > 0 : *ordering >= 0;
}

// Each kind of haystack has its own rule for undefined needles, so the order of the checks
// matters: needle.json() may be read only once undefined values and objects are ruled out.
bool contains(const Value& needle, const Value& haystack, const CallSite& site) {
    if (haystack.is_undefined() && !haystack.is_lenient_undefined()) undefined_error(site, haystack);
    // Jinja's lenient undefined holds nothing and is in no list or mapping;
    // looking for it in a string is an error.
    if (haystack.is_lenient_undefined()) return false;
    if (haystack.is_object()) {
        if (!haystack.object().is_iterable())
            invalid(site, fmt::format("'in' cannot look inside {}", haystack.object().kind_phrase()));
        // Stops at the first match, leaving later items untaken. A strict undefined needle raises
        // through compare, so only once there is an item to compare it with.
        while (auto item = haystack.object().take_next()) {
            site.charge();
            if (compare("==", *item, needle, site)) return true;
        }
        return false;
    }
    const Json& container = haystack.json();
    if (container.is_string()) {
        if (needle.is_lenient_undefined())
            invalid(site, "'in <string>' needs a string on the left, not an undefined value");
        if (needle.is_undefined()) undefined_error(site, needle);
        if (needle.is_object() || !needle.json().is_string())
            invalid(site, fmt::format("'in <string>' needs a string on the left, not {}", type_name(needle)));
        const std::string& text = container.get_ref<const std::string&>();
        const std::string& sought = needle.json().get_ref<const std::string&>();
        // Charged from both lengths before the search starts, so the cost is counted even when
        // nothing is found.
        site.charge_search(text.size(), sought.size());
        return find_text(text, sought, 0) != std::string_view::npos;
    }
    if (container.is_array()) {
        // An empty list has nothing to compare with, so even a strict undefined needle gives false
        // there.
        if (!container.empty() && needle.is_undefined() && !needle.is_lenient_undefined())
            undefined_error(site, needle);
        for (const Json& element : container) {
            site.charge();
            if (compare("==", needle, haystack.child(element), site)) return true;
        }
        return false;
    }
    if (needle.is_undefined() && !needle.is_lenient_undefined()) undefined_error(site, needle);
    if (container.is_object()) {
        if (needle.is_lenient_undefined() || needle.is_object()) return false;
        if (needle.is_undefined()) undefined_error(site, needle);
        // Mapping keys are looked up by hash in Jinja, and a list or a
        // mapping has none.
        if (needle.json().is_array() || needle.json().is_object())
            invalid(site, fmt::format("'in <mapping>' cannot look up a {}", type_name(needle.json())));
        // JSON mapping keys are strings, so a number is never found: 1 in {"1": "a"} is false
        // rather than an error.
        if (!needle.json().is_string()) return false;
        const std::string& key = needle.json().get_ref<const std::string&>();
        site.charge_lookup(key.size(), container.size());
        return container.contains(key);
    }
    invalid(site, fmt::format("'in' needs a string, list or mapping on the right, not {}", type_name(container)));
}

}  // namespace installer_commons::platform::templating::detail

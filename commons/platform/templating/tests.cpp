// The tests of `x is name` and of select, reject and their attr forms.
// Each answers for undefined values as Jinja's does under strict rules:
// the kind tests (none, string, number, ...) say no, `callable` says yes,
// and the tests that compute with the value fail.

#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/operators.h"
#include "commons/platform/templating/python_text.h"
#include "commons/platform/templating/unicode_text.h"

#include <fmt/core.h>

#include <array>

namespace installer_commons::platform::templating::detail {
namespace {

constexpr std::array<std::string_view, 1> other_parameter{"other"};
constexpr std::array<std::string_view, 1> num_parameter{"num"};
constexpr std::array<std::string_view, 1> seq_parameter{"seq"};

bool is_json(const Value& input) { return input.is_json(); }

bool test_defined(const Value& input, const BoundArguments&, const CallSite&) { return !input.is_undefined(); }
bool test_undefined(const Value& input, const BoundArguments&, const CallSite&) { return input.is_undefined(); }
bool test_none(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_null();
}
bool test_boolean(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_boolean();
}
bool test_true(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_boolean() && input.json().get<bool>();
}
bool test_false(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_boolean() && !input.json().get<bool>();
}
bool test_integer(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_number_integer();
}
bool test_float(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_number_float();
}
// Booleans are numbers, as they are in Python.
bool test_number(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && is_numeric(input.json());
}
bool test_string(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_string();
}
bool test_mapping(const Value& input, const BoundArguments&, const CallSite&) {
    return is_json(input) && input.json().is_object();
}
bool test_escaped(const Value& input, const BoundArguments&, const CallSite&) { return input.is_markup(); }

// Anything with a length and items by index or key: strings, lists and
// mappings, and Jinja's lenient undefined (length 0).
bool test_sequence(const Value& input, const BoundArguments&, const CallSite&) {
    if (input.is_lenient_undefined()) return true;
    if (!is_json(input)) return false;
    const Json& json = input.json();
    return json.is_string() || json.is_array() || json.is_object();
}

bool test_iterable(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_lenient_undefined()) return true;
    if (input.is_undefined()) undefined_error(site, input);
    if (input.is_object()) return input.object().is_iterable();
    const Json& json = input.json();
    return json.is_string() || json.is_array() || json.is_object();
}

// Undefined values are callable in Jinja (calling them fails).
bool test_callable(const Value& input, const BoundArguments&, const CallSite&) {
    return input.is_undefined() || (input.is_object() && input.object().is_callable());
}

// Python's `is`: none and the booleans are one of a kind; other values are
// the same when they are the same stored value (an element of the context
// and that element reached again), not when they are equal.
bool test_sameas(const Value& input, const BoundArguments& arguments, const CallSite&) {
    const Value& other = arguments[0];
    if (input.is_undefined() || other.is_undefined()) return false;
    if (input.is_object() || other.is_object()) return input.object_pointer() == other.object_pointer();
    const Json& left = input.json();
    const Json& right = other.json();
    if (left.is_null() || left.is_boolean()) return left.type() == right.type() && left == right;
    return &left == &right;
}

// value % 2 and value % num, as Python computes them: an odd float counts
// (3.0 is odd), and a text is formatted rather than divided.
bool remainder_is(const Value& input, const Value& divisor, std::int64_t wanted, const CallSite& site) {
    if (input.is_undefined()) undefined_error(site, input);
    const Value remainder = binary_operation("%", input, divisor, site);
    return compare("==", remainder, Value::of(wanted), site);
}

bool test_odd(const Value& input, const BoundArguments&, const CallSite& site) {
    return remainder_is(input, Value::of(2), 1, site);
}
bool test_even(const Value& input, const BoundArguments&, const CallSite& site) {
    return remainder_is(input, Value::of(2), 0, site);
}
bool test_divisibleby(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return remainder_is(input, arguments[0], 0, site);
}

// str(value).islower(): the text of a non-text value is Python's (None,
// True, [1, 2]). A text is read where it is; the case tables are charged
// for as the case filters charge them.
bool case_test(const Value& input, std::string_view test, bool (*holds)(std::string_view), const CallSite& site) {
    if (input.is_lenient_undefined()) return holds("");
    if (input.is_undefined()) undefined_error(site, input);
    if (input.is_object()) invalid(site, fmt::format("test '{}' cannot take {}", test, input.object().kind_phrase()));
    if (input.json().is_string()) {
        const std::string& text = input.json().get_ref<const std::string&>();
        charge_table_lookups(text, site);
        return holds(text);
    }
    const std::string text = python_str(input, site);
    charge_table_lookups(text, site);
    return holds(text);
}
bool test_lower(const Value& input, const BoundArguments&, const CallSite& site) {
    return case_test(input, "lower", unicode::is_lower, site);
}
bool test_upper(const Value& input, const BoundArguments&, const CallSite& site) {
    return case_test(input, "upper", unicode::is_upper, site);
}

// Whether a filter or test of that name exists: texts are looked up, other
// values Python can hash are no name, lists and mappings cannot be hashed.
bool names_something(const Value& input, bool (*exists)(std::string_view), const CallSite& site) {
    if (input.is_lenient_undefined() || input.is_object()) return false;
    if (input.is_undefined()) undefined_error(site, input);
    const Json& json = input.json();
    if (json.is_array() || json.is_object())
        invalid(site, fmt::format("a {} cannot name a filter or test", type_name(json)));
    return json.is_string() && exists(json.get_ref<const std::string&>());
}
bool test_filter(const Value& input, const BoundArguments&, const CallSite& site) {
    return names_something(
        input, [](std::string_view name) { return find_filter(name) != nullptr; }, site);
}
bool test_test(const Value& input, const BoundArguments&, const CallSite& site) {
    return names_something(
        input, [](std::string_view name) { return find_test(name) != nullptr; }, site);
}

bool test_in(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return contains(input, arguments[0], site);
}

template <const char* op>
bool comparison(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return compare(op, input, arguments[0], site);
}

constexpr char eq_op[] = "==";
constexpr char ne_op[] = "!=";
constexpr char lt_op[] = "<";
constexpr char le_op[] = "<=";
constexpr char gt_op[] = ">";
constexpr char ge_op[] = ">=";

}  // namespace

void add_tests(std::vector<TestSpec>& tests) {
    tests.insert(tests.end(), {
                                  {"!=", other_parameter, comparison<ne_op>},
                                  {"<", other_parameter, comparison<lt_op>},
                                  {"<=", other_parameter, comparison<le_op>},
                                  {"==", other_parameter, comparison<eq_op>},
                                  {">", other_parameter, comparison<gt_op>},
                                  {">=", other_parameter, comparison<ge_op>},
                                  {"boolean", no_parameters, test_boolean},
                                  {"callable", no_parameters, test_callable},
                                  {"defined", no_parameters, test_defined},
                                  {"divisibleby", num_parameter, test_divisibleby},
                                  {"eq", other_parameter, comparison<eq_op>},
                                  {"equalto", other_parameter, comparison<eq_op>},
                                  {"escaped", no_parameters, test_escaped},
                                  {"even", no_parameters, test_even},
                                  {"false", no_parameters, test_false},
                                  {"filter", no_parameters, test_filter},
                                  {"float", no_parameters, test_float},
                                  {"ge", other_parameter, comparison<ge_op>},
                                  {"greaterthan", other_parameter, comparison<gt_op>},
                                  {"gt", other_parameter, comparison<gt_op>},
                                  {"in", seq_parameter, test_in},
                                  {"integer", no_parameters, test_integer},
                                  {"iterable", no_parameters, test_iterable},
                                  {"le", other_parameter, comparison<le_op>},
                                  {"lessthan", other_parameter, comparison<lt_op>},
                                  {"lower", no_parameters, test_lower},
                                  {"lt", other_parameter, comparison<lt_op>},
                                  {"mapping", no_parameters, test_mapping},
                                  {"ne", other_parameter, comparison<ne_op>},
                                  {"none", no_parameters, test_none},
                                  {"number", no_parameters, test_number},
                                  {"odd", no_parameters, test_odd},
                                  {"sameas", other_parameter, test_sameas},
                                  {"sequence", no_parameters, test_sequence},
                                  {"string", no_parameters, test_string},
                                  {"test", no_parameters, test_test},
                                  {"true", no_parameters, test_true},
                                  {"undefined", no_parameters, test_undefined},
                                  {"upper", no_parameters, test_upper},
                              });
}

}  // namespace installer_commons::platform::templating::detail

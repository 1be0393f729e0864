#include "commons/platform/templating/filters.h"

#include "commons/base/utf8.h"
#include "commons/platform/templating/failure.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace installer_commons::platform::templating::detail {

void check_size(std::size_t size, const CallSite& site) {
    if (size > site.max_bytes) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("a value of {} bytes or items exceeds the limit of {}", size, site.max_bytes),
              site.template_name, site.line);
    }
}

namespace {

[[noreturn]] void invalid(const CallSite& site, std::string detail) {
    raise(TemplateErrorKind::invalid_operation, std::move(detail), site.template_name, site.line);
}

// Python's whitespace, which its strip(), int(), float() and the word
// splitting of Jinja's title filter go by: ASCII's, the separators
// 0x1c-0x1f, NEL, the no-break spaces and Unicode's other spaces. Takes the
// bytes of one code point.
bool is_python_space(std::string_view code_point) {
    std::size_t at = 0;
    const std::optional<char32_t> decoded = base::decode_utf8(code_point, at);
    if (!decoded || at != code_point.size()) return false;
    const char32_t c = *decoded;
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The text without the code points at either end for which `strip` holds.
template <typename Strip>
std::string_view strip_code_points(std::string_view text, Strip strip) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = code_point_length(text, begin);
        if (!strip(text.substr(begin, length))) break;
        begin += length;
    }
    std::vector<std::size_t> starts;
    for (std::size_t at = begin; at < text.size(); at += code_point_length(text, at)) starts.push_back(at);
    std::size_t end = text.size();
    while (!starts.empty() && strip(text.substr(starts.back(), end - starts.back()))) {
        end = starts.back();
        starts.pop_back();
    }
    return text.substr(begin, end - begin);
}

std::string_view trimmed(std::string_view text) { return strip_code_points(text, is_python_space); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Text filters read any defined value through its printed form, and the
// lenient undefined as the empty text.
std::string text_of(const Value& input) { return input.is_lenient_undefined() ? "" : printed(input.json()); }

bool argument_given(const BoundArguments& arguments, std::size_t index) {
    return !arguments[index].is_undefined() || arguments[index].is_lenient_undefined();
}

// Absent, or given as none: the parameter's default applies.
bool argument_absent_or_none(const BoundArguments& arguments, std::size_t index) {
    return !argument_given(arguments, index) ||
           (!arguments[index].is_lenient_undefined() && arguments[index].json().is_null());
}

bool bool_argument(const BoundArguments& arguments, std::size_t index, bool fallback) {
    if (!argument_given(arguments, index)) return fallback;
    return !arguments[index].is_lenient_undefined() && truthy(arguments[index].json());
}

// The value of an argument that must be defined: a number or a text to use
// as it is cannot be the lenient undefined.
const Json& defined_argument(const BoundArguments& arguments, std::size_t index, const CallSite& site) {
    const Value& value = arguments[index];
    if (value.is_undefined())
        raise(TemplateErrorKind::undefined_value, value.undefined_reason(), site.template_name, site.line);
    return value.json();
}

std::string string_argument(const BoundArguments& arguments, std::size_t index, std::string_view filter,
                            std::string_view parameter, const CallSite& site) {
    const Json& value = defined_argument(arguments, index, site);
    if (!value.is_string()) {
        invalid(site, fmt::format("filter '{}' needs a string for '{}', not {}", filter, parameter, type_name(value)));
    }
    return value.get<std::string>();
}

std::int64_t integer_argument(const BoundArguments& arguments, std::size_t index, std::string_view filter,
                              std::string_view parameter, const CallSite& site) {
    const Json& value = defined_argument(arguments, index, site);
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
        invalid(site,
                fmt::format("filter '{}' needs an integer for '{}', not {}", filter, parameter, type_name(value)));
    }
    return value.get<std::int64_t>();
}

std::vector<Value> items_of(const Value& input, std::string_view filter, const CallSite& site) {
    auto items = iteration_items(input);
    if (!items)
        invalid(site,
                fmt::format("filter '{}' needs a list, mapping or string, not {}", filter, type_name(input.json())));
    return std::move(*items);
}

// ---- filters ----

constexpr std::array<std::string_view, 0> no_parameters{};

constexpr std::array<std::string_view, 2> default_parameters{"default_value", "boolean"};
Value filter_default(const Value& input, const BoundArguments& arguments, const CallSite&) {
    bool replace = input.is_undefined() || (bool_argument(arguments, 1, false) && !truthy(input.json()));
    if (!replace) return input;
    return argument_given(arguments, 0) ? arguments[0] : Value::of("");
}

Value filter_lower(const Value& input, const BoundArguments&, const CallSite&) {
    std::string text = text_of(input);
    std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
    return Value::of(std::move(text));
}

Value filter_upper(const Value& input, const BoundArguments&, const CallSite&) {
    std::string text = text_of(input);
    std::transform(text.begin(), text.end(), text.begin(), ascii_upper);
    return Value::of(std::move(text));
}

Value filter_capitalize(const Value& input, const BoundArguments&, const CallSite&) {
    std::string text = text_of(input);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = i == 0 ? ascii_upper(text[i]) : ascii_lower(text[i]);
    return Value::of(std::move(text));
}

// Upper-cases the first letter of every word and lower-cases the rest; a
// word starts after whitespace, "-", or an opening bracket (not after a
// closing one: "(a)b" is "(A)b").
Value filter_title(const Value& input, const BoundArguments&, const CallSite&) {
    std::string text = text_of(input);
    bool word_start = true;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = code_point_length(text, at);
        const char c = text[at];
        const bool separator = (length == 1 && (c == '-' || c == '(' || c == '{' || c == '[' || c == '<')) ||
                               is_python_space(std::string_view(text).substr(at, length));
        if (separator) {
            word_start = true;
        } else {
            if (length == 1) text[at] = word_start ? ascii_upper(c) : ascii_lower(c);
            word_start = false;
        }
        at += length;
    }
    return Value::of(std::move(text));
}

constexpr std::array<std::string_view, 1> trim_parameters{"chars"};
Value filter_trim(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    std::string text = text_of(input);
    if (argument_absent_or_none(arguments, 0)) return Value::of(std::string(trimmed(text)));
    std::string chars = string_argument(arguments, 0, "trim", "chars", site);
    // The set holds code points, so a multi-byte character is trimmed whole.
    std::vector<std::string_view> set;
    for (std::size_t at = 0; at < chars.size(); at += code_point_length(chars, at)) {
        set.push_back(std::string_view(chars).substr(at, code_point_length(chars, at)));
    }
    auto in_set = [&](std::string_view cp) { return std::find(set.begin(), set.end(), cp) != set.end(); };
    return Value::of(std::string(strip_code_points(text, in_set)));
}

constexpr std::array<std::string_view, 3> replace_parameters{"old", "new", "count"};
Value filter_replace(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!argument_given(arguments, 0) || !argument_given(arguments, 1))
        invalid(site, "filter 'replace' needs the old and the new text");
    std::string text = text_of(input);
    // The old and new parts are used as their texts, as Jinja converts them.
    std::string old_text = text_of(arguments[0]);
    std::string new_text = text_of(arguments[1]);
    std::int64_t count = -1;
    if (!argument_absent_or_none(arguments, 2)) count = integer_argument(arguments, 2, "replace", "count", site);
    std::string out;
    std::size_t at = 0;
    std::int64_t done = 0;
    if (old_text.empty()) {
        // An empty pattern matches before every character and at the end.
        for (;;) {
            if (count >= 0 && done >= count) break;
            out += new_text;
            ++done;
            check_size(out.size(), site);
            if (at >= text.size()) break;
            std::size_t length = code_point_length(text, at);
            out.append(text, at, length);
            at += length;
        }
        out.append(text, std::min(at, text.size()));
        return Value::of(std::move(out));
    }
    for (;;) {
        std::size_t found = (count >= 0 && done >= count) ? std::string::npos : text.find(old_text, at);
        if (found == std::string::npos) break;
        out.append(text, at, found - at);
        out += new_text;
        ++done;
        check_size(out.size(), site);
        at = found + old_text.size();
    }
    out.append(text, at);
    return Value::of(std::move(out));
}

constexpr std::array<std::string_view, 2> join_parameters{"d", "attribute"};
Value filter_join(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    // Any separator is used as its text, as Jinja converts it.
    std::string separator = argument_given(arguments, 0) ? text_of(arguments[0]) : "";
    std::vector<Value> items = items_of(input, "join", site);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        const Json* item = &items[i].json();
        if (argument_given(arguments, 1)) {
            std::string attribute = string_argument(arguments, 1, "join", "attribute", site);
            auto member = item->is_object() ? item->find(attribute) : item->end();
            if (!item->is_object() || member == item->end()) {
                raise(TemplateErrorKind::undefined_value,
                      fmt::format("item {} of the joined list has no attribute '{}'", i, attribute), site.template_name,
                      site.line);
            }
            item = &*member;
        }
        append_printed(out, *item);
        check_size(out.size(), site);
    }
    return Value::of(std::move(out));
}

Value filter_length(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_lenient_undefined()) return Value::of(0);
    const Json& json = input.json();
    if (json.is_string()) return Value::of(code_point_count(json.get_ref<const std::string&>()));
    if (json.is_array() || json.is_object()) return Value::of(json.size());
    invalid(site, fmt::format("{} has no length", type_name(json)));
}

Value filter_first(const Value& input, const BoundArguments&, const CallSite& site) {
    std::vector<Value> items = items_of(input, "first", site);
    if (items.empty()) return Value::undefined("the sequence passed to 'first' is empty");
    return items.front();
}

Value filter_last(const Value& input, const BoundArguments&, const CallSite& site) {
    std::vector<Value> items = items_of(input, "last", site);
    if (items.empty()) return Value::undefined("the sequence passed to 'last' is empty");
    return items.back();
}

constexpr std::array<std::string_view, 1> tojson_parameters{"indent"};
Value filter_tojson(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    int indent = -1;
    if (!argument_absent_or_none(arguments, 0)) {
        std::int64_t wanted = integer_argument(arguments, 0, "tojson", "indent", site);
        if (wanted < 0 || wanted > 64) invalid(site, "filter 'tojson' needs an indent between 0 and 64");
        indent = static_cast<int>(wanted);
    }
    std::string text = html_safe_json(input.json(), indent);
    check_size(text.size(), site);
    return Value::of(std::move(text));
}

Value filter_string(const Value& input, const BoundArguments&, const CallSite&) { return Value::of(text_of(input)); }

// Drops the underscores of a number written as Python allows it, one at a
// time between two digits ("1_000"); nothing when an underscore stands
// anywhere else. `is_digit` says what a digit is in the number's base.
template <typename IsDigit>
std::optional<std::string> without_digit_separators(std::string_view text, IsDigit is_digit) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            out += text[i];
            continue;
        }
        if (i == 0 || i + 1 >= text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
    }
    return out;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A text as Python's float() reads it: surrounding whitespace, a sign,
// digits grouped with underscores, "inf", "infinity" and "nan" in any case.
std::optional<double> parse_float(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto plain = without_digit_separators(text, is_decimal_digit);
    if (!plain || plain->empty() || plain->front() == '+' || plain->front() == '-') return std::nullopt;
    double number = 0;
    auto [end, error] = std::from_chars(plain->data(), plain->data() + plain->size(), number);
    if (end != plain->data() + plain->size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        const std::size_t exponent = plain->find_first_of("eE");
        const bool tiny =
            exponent != std::string::npos && exponent + 1 < plain->size() && (*plain)[exponent + 1] == '-';
        number = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -number : number;
}

// An integer written as Python's int(text, base) reads it: whitespace, a
// sign, the base's prefix (optional for its own base, required to choose one
// with base 0), underscores between digits. Nothing when the text is not such
// a number or does not fit the widest integer a value holds.
std::optional<Json> parse_integer(std::string_view text, int base) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto prefix_base = [&]() -> int {
        if (text.size() < 2 || text[0] != '0') return 0;
        const char letter = static_cast<char>(text[1] | 0x20);
        return letter == 'x' ? 16 : letter == 'o' ? 8 : letter == 'b' ? 2 : 0;
    }();
    bool leading_zeros_allowed = true;
    if (base == 0) {
        base = prefix_base != 0 ? prefix_base : 10;
        leading_zeros_allowed = prefix_base != 0;
    }
    if (prefix_base != 0 && prefix_base == base) {
        text.remove_prefix(2);
        // One underscore may follow the prefix: 0x_ff.
        if (!text.empty() && text.front() == '_') text.remove_prefix(1);
    }
    const auto digit_value = [base](char c) {
        const int value = is_decimal_digit(c)      ? c - '0'
                          : (c >= 'a' && c <= 'z') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'Z') ? c - 'A' + 10
                                                   : 99;
        return value < base;
    };
    auto digits = without_digit_separators(text, digit_value);
    if (!digits || digits->empty()) return std::nullopt;
    for (char c : *digits)
        if (!digit_value(c)) return std::nullopt;
    // With base 0, "010" is refused, as Python refuses it; "000" is zero.
    if (!leading_zeros_allowed && digits->size() > 1 && digits->front() == '0' &&
        digits->find_first_not_of('0') != std::string::npos)
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), magnitude, base);
    if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Json(static_cast<std::int64_t>(magnitude));
        return Json(magnitude);
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return Json(static_cast<std::int64_t>(0 - magnitude));
    return std::nullopt;
}

// A float's integer part, as Python's int() takes it. NaN has none (the
// filter's default then applies); infinity has none either, which Jinja
// turns into the default for a text and into an error for a number. Values
// past the widest integer a value holds are errors: Python's answer cannot
// be held.
std::optional<Json> truncate_to_integer(double number, const CallSite& site, bool infinity_is_error) {
    if (std::isnan(number)) return std::nullopt;
    if (std::isinf(number)) {
        if (!infinity_is_error) return std::nullopt;
        invalid(site, "filter 'int' cannot convert infinity to an integer");
    }
    const double whole = std::trunc(number);
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) return Json(static_cast<std::int64_t>(whole));
    if (whole >= 0 && whole < 18446744073709551616.0) return Json(static_cast<std::uint64_t>(whole));
    invalid(site, fmt::format("filter 'int' cannot hold {} as an integer", printed(Json(number))));
}

// The base Python's int(text, base) takes: 0 or 2 to 36, false standing for
// 0. Nothing for any other value, with which int() fails.
std::optional<int> integer_base(const Value& base) {
    if (base.is_lenient_undefined()) return std::nullopt;
    const Json& json = base.json();
    if (json.is_boolean()) return json.get<bool>() ? std::nullopt : std::optional<int>(0);
    if (!json.is_number_integer()) return std::nullopt;
    if (json.is_number_unsigned() && json.get<std::uint64_t>() > 36) return std::nullopt;
    const std::int64_t wanted = json.get<std::int64_t>();
    if (wanted != 0 && (wanted < 2 || wanted > 36)) return std::nullopt;
    return static_cast<int>(wanted);
}

constexpr std::array<std::string_view, 2> int_parameters{"default", "base"};
// As Jinja's filter: a text through Python's int(text, base), else through
// float(); a number's integer part; anything else, or a text that is no
// number, gives the default. An impossible base fails int() and so leaves
// the text to float(): '12'|int(base=1) is 12, 'abc'|int(base=1) the default.
Value filter_int(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    Value fallback = argument_given(arguments, 0) ? arguments[0] : Value::of(0);
    const std::optional<int> base = argument_given(arguments, 1) ? integer_base(arguments[1]) : 10;
    const Json& json = input.json();
    if (json.is_number_integer()) return input;
    if (json.is_boolean()) return Value::of(json.get<bool>() ? 1 : 0);
    if (json.is_number_float()) {
        auto whole = truncate_to_integer(json.get<double>(), site, true);
        return whole ? Value::of(std::move(*whole)) : fallback;
    }
    if (!json.is_string()) return fallback;
    const std::string& text = json.get_ref<const std::string&>();
    if (base) {
        if (auto number = parse_integer(text, *base)) return Value::of(std::move(*number));
    }
    // "3.7" reads as 3, as Python's int(float("3.7")) does.
    if (auto number = parse_float(text)) {
        if (auto whole = truncate_to_integer(*number, site, false)) return Value::of(std::move(*whole));
    }
    return fallback;
}

constexpr std::array<std::string_view, 1> float_parameters{"default"};
Value filter_float(const Value& input, const BoundArguments& arguments, const CallSite&) {
    Value fallback = argument_given(arguments, 0) ? arguments[0] : Value::of(0.0);
    const Json& json = input.json();
    if (json.is_number()) return Value::of(json.get<double>());
    if (json.is_boolean()) return Value::of(json.get<bool>() ? 1.0 : 0.0);
    if (json.is_string()) {
        if (auto number = parse_float(json.get_ref<const std::string&>())) return Value::of(*number);
    }
    return fallback;
}

constexpr std::array<std::string_view, 3> indent_parameters{"width", "first", "blank"};

// The lines of a text split as Python's str.splitlines splits them: at LF,
// CR, CR LF, VT, FF, the separators 0x1c–0x1e, NEL, and U+2028/U+2029.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') length = 2;
        else if (byte == '\n' || byte == '\r' || byte == 0x0b || byte == 0x0c || (byte >= 0x1c && byte <= 0x1e))
            length = 1;
        else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) length = 2;
        else if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
            length = 3;
        if (length == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += length;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Indents every line after the first by `width` spaces (or by the given
// text); blank lines stay empty unless `blank` is set, and `first` indents
// the first line too. Every kind of line break becomes "\n", and a final
// line break is kept, as Jinja's filter does. Like Jinja's, it takes texts
// only: a number or a list is no block of lines to indent.
Value filter_indent(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!input.json().is_string())
        invalid(site, fmt::format("filter 'indent' needs a string, not {}", type_name(input.json())));
    std::string indentation(4, ' ');
    if (argument_given(arguments, 0)) {
        const Json& width = defined_argument(arguments, 0, site);
        if (width.is_string()) {
            indentation = width.get<std::string>();
        } else {
            std::int64_t count = integer_argument(arguments, 0, "indent", "width", site);
            if (count < 0) count = 0;
            check_size(static_cast<std::size_t>(count), site);
            indentation.assign(static_cast<std::size_t>(count), ' ');
        }
    }
    bool first = bool_argument(arguments, 1, false);
    bool blank = bool_argument(arguments, 2, false);
    const std::string text = input.json().get<std::string>() + "\n";
    const std::vector<std::string_view> lines = split_lines(text);
    std::string out;
    if (first) out += indentation;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
            if (blank || !lines[i].empty()) out += indentation;
        }
        out += lines[i];
        check_size(out.size(), site);
    }
    return Value::of(std::move(out));
}

// int, float and indent compute with the input and tojson writes it, all of
// which fails for Jinja's lenient undefined; the others read it as the
// empty text or as nothing to iterate.
constexpr auto refused = UndefinedInput::refused;
constexpr auto lenient = UndefinedInput::lenient;
const std::array<FilterSpec, 16> filters{{
    {"capitalize", no_parameters, lenient, filter_capitalize},
    {"default", default_parameters, UndefinedInput::any, filter_default},
    {"first", no_parameters, lenient, filter_first},
    {"float", float_parameters, refused, filter_float},
    {"indent", indent_parameters, refused, filter_indent},
    {"int", int_parameters, refused, filter_int},
    {"join", join_parameters, lenient, filter_join},
    {"last", no_parameters, lenient, filter_last},
    {"length", no_parameters, lenient, filter_length},
    {"lower", no_parameters, lenient, filter_lower},
    {"replace", replace_parameters, lenient, filter_replace},
    {"string", no_parameters, lenient, filter_string},
    {"title", no_parameters, lenient, filter_title},
    {"tojson", tojson_parameters, refused, filter_tojson},
    {"trim", trim_parameters, lenient, filter_trim},
    {"upper", no_parameters, lenient, filter_upper},
}};

// ---- tests ----

bool test_defined(const Value& input) { return !input.is_undefined(); }
bool test_undefined(const Value& input) { return input.is_undefined(); }
bool test_none(const Value& input) { return input.json().is_null(); }
bool test_string(const Value& input) { return input.json().is_string(); }
bool test_number(const Value& input) { return input.json().is_number(); }
bool test_mapping(const Value& input) { return input.json().is_object(); }
// Anything with a length and items: strings, lists and mappings.
bool test_sequence(const Value& input) {
    const Json& json = input.json();
    return json.is_string() || json.is_array() || json.is_object();
}

const std::array<TestSpec, 7> tests{{
    {"defined", true, test_defined, false},
    {"undefined", true, test_undefined, true},
    {"none", false, test_none, false},
    {"string", false, test_string, false},
    {"number", false, test_number, false},
    {"mapping", false, test_mapping, false},
    {"sequence", false, test_sequence, true},
}};

}  // namespace

const FilterSpec* find_filter(std::string_view name) {
    for (const FilterSpec& filter : filters) {
        if (filter.name == name) return &filter;
    }
    return nullptr;
}

const TestSpec* find_test(std::string_view name) {
    for (const TestSpec& test : tests) {
        if (test.name == name) return &test;
    }
    return nullptr;
}

BoundArguments bind_arguments(const FilterSpec& filter, std::vector<Value> positional,
                              std::vector<std::pair<std::string, Value>> keywords, const CallSite& site) {
    BoundArguments bound(filter.parameters.size());
    if (positional.size() > filter.parameters.size()) {
        invalid(site,
                fmt::format("filter '{}' takes at most {} argument{}, {} given", filter.name, filter.parameters.size(),
                            filter.parameters.size() == 1 ? "" : "s", positional.size()));
    }
    std::vector<bool> given(filter.parameters.size(), false);
    for (std::size_t i = 0; i < positional.size(); ++i) {
        bound[i] = std::move(positional[i]);
        given[i] = true;
    }
    for (auto& [keyword, value] : keywords) {
        auto it = std::find(filter.parameters.begin(), filter.parameters.end(), keyword);
        if (it == filter.parameters.end())
            invalid(site, fmt::format("filter '{}' has no parameter '{}'", filter.name, keyword));
        auto index = static_cast<std::size_t>(it - filter.parameters.begin());
        if (given[index]) invalid(site, fmt::format("filter '{}' got '{}' twice", filter.name, keyword));
        bound[index] = std::move(value);
        given[index] = true;
    }
    return bound;
}

}  // namespace installer_commons::platform::templating::detail

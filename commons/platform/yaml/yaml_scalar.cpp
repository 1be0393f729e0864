/*
 * Turns the raw text of a YAML scalar into a typed value by the core schema, and words what a node
 * holds for messages. A plain text is tried as null, boolean, integer and float in that order, and
 * what none of them takes stays a text. On top of that, a node's tag and quoting decide whether
 * its text is resolved at all. The describing functions build on the same resolution, so a message
 * names the type that readers of the resolved value get. Nothing is kept between calls.
 */
#include "commons/platform/yaml/yaml_scalar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "commons/platform/yaml/read_error.h"
#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::platform::yaml {

namespace {

// For radixes up to 10 the digits are one run from '0', so '0' + radix is the first character
// refused: '8' for radix 8.
bool is_digit_in(char c, int radix) {
    if (radix == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return c >= '0' && c < static_cast<char>('0' + radix);
}

bool all_digits(std::string_view text, int radix) {
    // No digits is no number, which is how a lone "-" or "+" ends up as a text.
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit_in(c, radix)) return false;
    return true;
}

// A magnitude in the given radix; false when it does not fit 64 bits.
bool parse_magnitude(std::string_view digits, int radix, std::uint64_t& out) {
    // On overflow from_chars still moves past all the digits but leaves `out` alone, so the error
    // code is what tells "too big" from "read".
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out, radix);
    return error == std::errc() && end == digits.data() + digits.size();
}

// The sign decides the kind: zero or above is unsigned, below zero is signed, so "-0" becomes
// unsigned 0. A big integer carries no number, only its kind.
ScalarValue from_magnitude(bool negative, std::uint64_t magnitude, bool fits) {
    ScalarValue value;
    if (!fits) {
        value.kind = ScalarValue::Kind::big_integer;
        return value;
    }
    if (!negative || magnitude == 0) {
        value.kind = ScalarValue::Kind::unsigned_integer;
        value.unsigned_integer = magnitude;
        return value;
    }
    // This is 2^63, the magnitude of the smallest int64. "-9223372036854775808" still fits but has
    // no positive int64 to negate, so its value is picked directly below; one more is a big
    // integer.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > limit) {
        value.kind = ScalarValue::Kind::big_integer;
        return value;
    }
    value.kind = ScalarValue::Kind::signed_integer;
    value.signed_integer =
        magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return value;
}

// Digits with a leading zero ("012", "-007") are texts by the core schema.
bool digits_but_not_number(std::string_view text) {
    // The sign goes first so that "-012" is caught like "012". A single "0" is a number, hence the
    // size check.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    return text.size() > 1 && text[0] == '0' && all_digits(text.substr(1), 10);
}

// Leaves `out` untouched when it returns false. An integer too large for 64 bits still returns
// true, as a big integer, so it never goes on to be read as a float.
bool try_integer(std::string_view text, ScalarValue& out) {
    bool negative = false;
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    int radix = 10;
    // At least one character must follow the prefix. A bare "0x" keeps radix 10, fails on the 'x'
    // and stays a text.
    if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
        // Only a "+" may stand before the prefix: "-0x10" is a text.
        if (negative) return false;
        radix = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
        rest.remove_prefix(2);
    }
    if (!all_digits(rest, radix)) return false;
    if (radix == 10 && digits_but_not_number(text)) return false;
    std::uint64_t magnitude = 0;
    const bool fits = parse_magnitude(rest, radix, magnitude);
    out = from_magnitude(negative, magnitude, fits);
    return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_syntax(std::string_view text) {
    // Shared with the lambda: each call of digits() moves `i` past a run of digits and returns its
    // length, which may be 0.
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        if (i < text.size() && text[i] == '.') {
            ++i;
            // The count is ignored because digits after the point are optional here: "1." is
            // accepted, while "." alone was refused above.
            digits();
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

// Whether a number in float syntax (see above) is below 1 in magnitude once
// its exponent is applied, from its digits alone: tells a value too small
// for a double from one too large.
bool below_one(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    const std::size_t exponent_at = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = text.substr(exponent_at + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        // The cap keeps a very long exponent from overflowing; a billion already outweighs the
        // digits of an ordinary mantissa.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    // The power of ten of the first significant digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long order = 0;
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        // In "0.0001e-330" the point is at 1 and the 1 at 5, giving order -4 and a sum of -334:
        // below one. In "0.1e400" the order is -1 and the sum 399: not below one.
        order = i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
        break;
    }
    return order + exponent < 0;
}

bool try_float(std::string_view text, ScalarValue& out) {
    std::string_view unsigned_text = text;
    bool negative = false;
    if (!unsigned_text.empty() && (unsigned_text[0] == '+' || unsigned_text[0] == '-')) {
        negative = unsigned_text[0] == '-';
        unsigned_text.remove_prefix(1);
    }
    // Set before the text is known to be a float, so after a false return `out` must not be used.
    out.kind = ScalarValue::Kind::floating;
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        out.floating = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // Compared with the sign still on, unlike infinity: "+.nan" is a text.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        out.floating = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // "012" also has float syntax, so the leading-zero rule is applied again here; otherwise it
    // would come back as 12.0. Past this line the text is not empty, so text[0] exists.
    if (!is_float_syntax(text) || digits_but_not_number(text)) return false;
    // from_chars takes no leading '+'.
    std::string_view parse_text = text[0] == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, error] = std::from_chars(parse_text.data(), parse_text.data() + parse_text.size(), value);
    // from_chars reports the same error for too small and too large and gives no value, so the
    // digits decide: "1e-400" becomes zero with its sign kept, "1e999" falls through and is
    // refused.
    if (error == std::errc::result_out_of_range && end == parse_text.data() + parse_text.size() &&
        below_one(parse_text)) {
        // Too small for a double: the number is zero, not a text.
        out.floating = negative ? -0.0 : 0.0;
        return true;
    }
    if (error != std::errc() || end != parse_text.data() + parse_text.size() || !std::isfinite(value)) return false;
    out.floating = value;
    return true;
}

ScalarValue text_value() { return ScalarValue{}; }

ScalarValue resolve_plain_node(const Node& node) {
    return node.style() == ScalarStyle::plain ? resolve_plain(node.text()) : text_value();
}

// What a node shows as in a message, its own tag set aside.
std::string describe_untagged(const Node& node, bool resolve);

}  // namespace

bool is_null_text(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Integers are tried before floats because "12" matches the float syntax too.
ScalarValue resolve_plain(std::string_view text) {
    ScalarValue value;
    if (is_null_text(text)) {
        value.kind = ScalarValue::Kind::null;
        return value;
    }
    if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
        value.kind = ScalarValue::Kind::boolean;
        value.boolean = text[0] == 't' || text[0] == 'T';
        return value;
    }
    if (try_integer(text, value)) return value;
    if (try_float(text, value)) return value;
    // A fresh value, since try_float may already have changed the kind of `value`.
    return text_value();
}

// A core tag outranks the style: a quoted '12' tagged int is an integer, and a plain 12 tagged str
// is a text. A text that does not fit its bool, int or float tag becomes a text, not an error.
ScalarValue resolve_scalar(const Node& node) {
    const std::string_view text = node.text();
    if (node.has_core_tag("str")) return text_value();
    if (node.has_core_tag("null") && is_null_text(text)) return resolve_plain("");
    if (node.has_core_tag("bool") || node.has_core_tag("int") || node.has_core_tag("float")) {
        ScalarValue value = resolve_plain(text);
        const bool fits = node.has_core_tag("bool") ? value.kind == ScalarValue::Kind::boolean
                          : node.has_core_tag("int")
                              ? value.kind == ScalarValue::Kind::unsigned_integer ||
                                    value.kind == ScalarValue::Kind::signed_integer ||
                                    value.kind == ScalarValue::Kind::big_integer
                              : value.kind != ScalarValue::Kind::null && value.kind != ScalarValue::Kind::boolean &&
                                    value.kind != ScalarValue::Kind::text;
        if (!fits) return text_value();
        // The float tag also admits integers, so a 3 tagged float has to be converted to 3.0 here
        // for its kind to match the tag.
        if (node.has_core_tag("float") && value.kind != ScalarValue::Kind::floating) {
            double f = value.kind == ScalarValue::Kind::unsigned_integer ? static_cast<double>(value.unsigned_integer)
                       : value.kind == ScalarValue::Kind::signed_integer
                           ? static_cast<double>(value.signed_integer)
                           : std::strtod(std::string(text).c_str(), nullptr);
            value = ScalarValue{};
            value.kind = ScalarValue::Kind::floating;
            value.floating = f;
        }
        return value;
    }
    if (node.style() != ScalarStyle::plain) return text_value();
    return resolve_plain(text);
}

// Stricter than the text alone: with a tag other than the core null, even "~" is not null. With
// the null tag the style does not matter, so a quoted '~' is.
bool is_null(const Node& node) {
    if (!node.is_scalar()) return false;
    if (node.has_core_tag("null")) return is_null_text(node.text());
    return !node.has_tag() && node.is_plain() && is_null_text(node.text());
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    // Handled early, as "inf" holds neither a point nor an 'e' and would get ".0" added below.
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    // fmt prints 1.0 as "1"; the suffix keeps it from looking like an integer. "1e+30" is left as
    // it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string describe_found(const Node& node, bool resolve) {
    // Comes before the node's kind, so a list or mapping with a tag of its own is an "enum" too.
    if (node.has_tag() && !node.has_core_schema_tag()) return "enum";
    return describe_untagged(node, resolve);
}

std::string describe_found_untagged(const Node& node) { return describe_untagged(node, true); }

namespace {

std::string describe_untagged(const Node& node, bool resolve) {
    if (node.is_sequence()) return "sequence";
    if (node.is_mapping()) return "map";
    // Without `resolve` any scalar is shown as a string, even 12. A tag outside the core schema is
    // ignored and the style alone decides.
    ScalarValue value = !resolve                                        ? text_value()
                        : node.has_tag() && !node.has_core_schema_tag() ? resolve_plain_node(node)
                                                                        : resolve_scalar(node);
    switch (value.kind) {
        case ScalarValue::Kind::null: return "unit value";
        case ScalarValue::Kind::boolean: return fmt::format("boolean `{}`", value.boolean);
        case ScalarValue::Kind::unsigned_integer: return fmt::format("integer `{}`", value.unsigned_integer);
        case ScalarValue::Kind::signed_integer: return fmt::format("integer `{}`", value.signed_integer);
        // There is no stored number to print, so the text itself is shown. The other integers
        // print their value: 0x1F shows as `31`.
        case ScalarValue::Kind::big_integer: return fmt::format("integer `{}`", message_excerpt(node.text()));
        case ScalarValue::Kind::floating: return fmt::format("floating point `{}`", format_float(value.floating));
        case ScalarValue::Kind::text: break;
    }
    return "string " + quoted_excerpt(node.text());
}

}  // namespace

}  // namespace installer_commons::platform::yaml

// The filters that read or make numbers: int, float, abs, round and
// filesizeformat. Numbers are 64-bit integers or doubles; a result Python
// would give as a wider integer is an error rather than a wrong number.

#include "commons/platform/templating/classic_numbers.h"
#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/unicode_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <variant>

namespace installer_commons::platform::templating::detail {
namespace {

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

// The whitespace int() and float() strip: ASCII's six, not the separators
// 0x1c to 0x1f that str.strip() takes as well.
std::string_view without_ascii_spaces(std::string_view text) {
    constexpr std::string_view spaces = " \t\n\v\f\r";
    const std::size_t start = text.find_first_not_of(spaces);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(spaces) - start + 1);
}

// A number's text as Python reads it before int() or float() look at it:
// digits of any script become ASCII digits and whitespace outside ASCII
// spaces; any other character outside ASCII makes it no number.
std::optional<std::string> ascii_number_text(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(without_ascii_spaces(text));
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = unicode::next_code_point(text, at);
        if (c < 0x80) out += static_cast<char>(c);
        else if (unicode::is_decimal(c)) out += static_cast<char>('0' + unicode::decimal_value(c));
        else if (unicode::is_space(c)) out += ' ';
        else return std::nullopt;
    }
    return std::string(without_ascii_spaces(out));
}

// Reading a number's text makes two copies of it on the way (its ASCII
// form, then without underscores) and passes over each.
void charge_number_text(std::string_view text, const CallSite& site) { site.charge_made(2 * text.size()); }

// A text as Python's float() reads it: surrounding whitespace, a sign,
// digits grouped with underscores, "inf", "infinity" and "nan" in any case.
std::optional<double> parse_float(std::string_view original, const CallSite& site) {
    charge_number_text(original, site);
    const std::optional<std::string> ascii = ascii_number_text(original);
    if (!ascii) return std::nullopt;
    std::string_view text = *ascii;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto plain = without_digit_separators(text, is_decimal_digit);
    if (!plain || plain->empty() || plain->front() == '+' || plain->front() == '-') return std::nullopt;
    // The C library also reads "nan(...)", which Python refuses.
    if (plain->find('(') != std::string::npos) return std::nullopt;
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

// What Python's int(text, base) makes of a text: a number, no number at
// all, or a number wider than a value can hold.
struct NotANumber {};
struct TooWide {};
using ParsedInteger = std::variant<Json, NotANumber, TooWide>;

// An integer written as Python's int(text, base) reads it: whitespace, a
// sign, the base's prefix (optional for its own base, required to choose one
// with base 0), underscores between digits.
ParsedInteger parse_integer(std::string_view original, int base, const CallSite& site) {
    charge_number_text(original, site);
    const std::optional<std::string> ascii = ascii_number_text(original);
    if (!ascii) return NotANumber{};
    std::string_view text = *ascii;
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
    if (!digits || digits->empty()) return NotANumber{};
    for (char c : *digits)
        if (!digit_value(c)) return NotANumber{};
    // With base 0, "010" is refused, as Python refuses it; "000" is zero.
    if (!leading_zeros_allowed && digits->size() > 1 && digits->front() == '0' &&
        digits->find_first_not_of('0') != std::string::npos)
        return NotANumber{};
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), magnitude, base);
    if (error == std::errc::result_out_of_range) return TooWide{};
    if (error != std::errc() || end != digits->data() + digits->size()) return NotANumber{};
    if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Json(static_cast<std::int64_t>(magnitude));
        return Json(magnitude);
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return Json(static_cast<std::int64_t>(0 - magnitude));
    return TooWide{};
}

[[noreturn]] void too_wide(std::string_view shown, const CallSite& site) {
    invalid(site, fmt::format("filter 'int' cannot hold {} as an integer: integers are 64-bit", shown));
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
    too_wide(printed(Json(number)), site);
}

// The base Python's int(text, base) takes: 0 or 2 to 36, false standing for
// 0. Nothing for any other value, with which int() fails.
std::optional<int> integer_base(const Value& base) {
    if (!base.is_json()) return std::nullopt;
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
    Value fallback = arguments.has(0) ? arguments[0] : Value::of(0);
    const std::optional<int> base = arguments.has(1) ? integer_base(arguments[1]) : 10;
    if (input.is_object()) return fallback;
    const Json& json = input.json();
    if (json.is_number_integer()) return input.with_markup(false);
    if (json.is_boolean()) return Value::of(json.get<bool>() ? 1 : 0);
    if (json.is_number_float()) {
        auto whole = truncate_to_integer(json.get<double>(), site, true);
        return whole ? Value::of(std::move(*whole)) : fallback;
    }
    if (!json.is_string()) return fallback;
    const std::string& text = json.get_ref<const std::string&>();
    if (base) {
        ParsedInteger number = parse_integer(text, *base, site);
        if (auto* value = std::get_if<Json>(&number)) return Value::of(std::move(*value));
        if (std::holds_alternative<TooWide>(number)) too_wide(fmt::format("'{}'", excerpt(text)), site);
    }
    // "3.7" reads as 3, as Python's int(float("3.7")) does.
    if (auto number = parse_float(text, site)) {
        if (auto whole = truncate_to_integer(*number, site, false)) return Value::of(std::move(*whole));
    }
    return fallback;
}

constexpr std::array<std::string_view, 1> float_parameters{"default"};
Value filter_float(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    Value fallback = arguments.has(0) ? arguments[0] : Value::of(0.0);
    if (input.is_object()) return fallback;
    const Json& json = input.json();
    if (json.is_number()) return Value::of(json.get<double>());
    if (json.is_boolean()) return Value::of(json.get<bool>() ? 1.0 : 0.0);
    if (json.is_string()) {
        if (auto number = parse_float(json.get_ref<const std::string&>(), site)) return Value::of(*number);
    }
    return fallback;
}

Value filter_abs(const Value& input, const BoundArguments&, const CallSite& site) {
    const Json& json = input.json();
    if (json.is_boolean()) return Value::of(json.get<bool>() ? 1 : 0);
    if (json.is_number_float()) return Value::of(std::fabs(json.get<double>()));
    if (json.is_number_unsigned()) return input.with_markup(false);
    if (json.is_number_integer()) {
        const std::int64_t number = json.get<std::int64_t>();
        if (number >= 0) return input;
        return Value::of(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(number));
    }
    invalid(site, fmt::format("filter 'abs' needs a number, not {}", type_name(json)));
}

// Python's round(number, places): the number's exact binary value rounded
// half to even at that decimal place, so 2.675 rounds to 2.67 (it is a
// little less than it looks) and 0.125 to 0.12. For places at or after the
// point, the C library's "%.*f" rounds exactly that way; before the point
// the exact digits are rounded here.
double round_half_even(double number, std::int64_t places) {
    // Past these, Python gives the number itself, or a zero of its sign.
    if (places > 323 || std::isnan(number) || std::isinf(number)) return number;
    if (places < -308) return 0.0 * number;
    double rounded = 0;
    if (places >= 0) {
        char buffer[512];
        const ClassicNumbers classic;
        const int length = std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(places), number);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer) {
            std::from_chars(buffer, buffer + length, rounded);
            return rounded;
        }
    }
    const bool negative = std::signbit(number);
    std::string exact = fmt::format("{:.1100f}", std::fabs(number));
    const std::size_t point = exact.find('.');
    std::string digits = exact.substr(0, point) + exact.substr(point + 1);
    const auto whole_digits = static_cast<std::int64_t>(point);
    // Keep the digits up to the rounding place; the rest decides the rounding.
    const std::int64_t kept = whole_digits + places;
    if (kept < 0) return negative ? -0.0 : 0.0;
    std::string head = digits.substr(0, static_cast<std::size_t>(kept));
    const std::string tail = digits.substr(static_cast<std::size_t>(kept));
    const bool above_half =
        !tail.empty() && (tail[0] > '5' || (tail[0] == '5' && tail.find_first_not_of('0', 1) != std::string::npos));
    const bool exactly_half = !tail.empty() && tail[0] == '5' && tail.find_first_not_of('0', 1) == std::string::npos;
    const bool odd = !head.empty() && (head.back() - '0') % 2 == 1;
    if (above_half || (exactly_half && odd)) {
        std::size_t i = head.size();
        while (i > 0 && head[i - 1] == '9') head[--i] = '0';
        if (i == 0) head.insert(head.begin(), '1');
        else ++head[i - 1];
    }
    if (head.empty()) head = "0";
    const std::string text = head + "e" + std::to_string(-places);
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return negative ? -rounded : rounded;
}

constexpr std::array<std::string_view, 2> round_parameters{"precision", "method"};
// Jinja's round: 'common' is Python's round() (an integer stays an integer),
// 'ceil' and 'floor' scale by a power of ten and give a float.
Value filter_round(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    std::string method = arguments.has(1) ? string_argument(arguments, 1, "round", "method", site) : "common";
    if (method != "common" && method != "ceil" && method != "floor")
        invalid(site, "filter 'round' needs the method 'common', 'ceil' or 'floor'");
    const std::int64_t precision = arguments.has(0) ? integer_argument(arguments, 0, "round", "precision", site) : 0;
    const Json& json = input.json();
    if (!is_numeric(json)) invalid(site, fmt::format("filter 'round' needs a number, not {}", type_name(json)));
    if (method != "common") {
        const double scale = std::pow(10.0, static_cast<double>(precision));
        const double value = json.is_boolean() ? (json.get<bool>() ? 1.0 : 0.0) : json.get<double>();
        // Python's ceil and floor give integers, which have no negative zero.
        const double scaled = (method == "ceil" ? std::ceil(value * scale) : std::floor(value * scale)) + 0.0;
        if (std::isinf(scaled) || std::isnan(scaled))
            invalid(site, "filter 'round' cannot round infinity or NaN up or down");
        return Value::of(scaled / scale);
    }
    if (json.is_number_float()) return Value::of(round_half_even(json.get<double>(), precision));
    // An integer keeps its kind; a negative precision rounds it to tens,
    // hundreds, ... half to even.
    __int128 number = json.is_boolean()           ? json.get<bool>()
                      : json.is_number_unsigned() ? static_cast<__int128>(json.get<std::uint64_t>())
                                                  : static_cast<__int128>(json.get<std::int64_t>());
    if (precision < 0) {
        if (precision < -20) return Value::of(0);
        __int128 unit = 1;
        for (std::int64_t i = 0; i < -precision; ++i) unit *= 10;
        __int128 quotient = number / unit;
        __int128 remainder = number % unit;
        if (remainder < 0) {
            remainder += unit;
            quotient -= 1;
        }
        if (remainder * 2 > unit || (remainder * 2 == unit && quotient % 2 != 0)) quotient += 1;
        number = quotient * unit;
    }
    if (number >= std::numeric_limits<std::int64_t>::min() && number <= std::numeric_limits<std::int64_t>::max())
        return Value::of(static_cast<std::int64_t>(number));
    if (number >= 0 && number <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        return Value::of(static_cast<std::uint64_t>(number));
    invalid(site, "filter 'round' gives an integer wider than 64 bits");
}

constexpr std::array<std::string_view, 1> filesizeformat_parameters{"binary"};
// A byte count for people: "1 Byte", "512 Bytes", "4.1 MB" (powers of 1000)
// or "4.0 MiB" (powers of 1024 with `binary`).
Value filter_filesizeformat(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const bool binary = bool_argument(arguments, 0, false, site);
    const Json& json = input.json();
    std::optional<double> bytes;
    if (json.is_boolean()) bytes = json.get<bool>() ? 1.0 : 0.0;
    else if (json.is_number()) bytes = json.get<double>();
    else if (json.is_string()) bytes = parse_float(json.get_ref<const std::string&>(), site);
    if (!bytes) invalid(site, fmt::format("filter 'filesizeformat' needs a number, not {}", excerpt(printed(json))));
    const double base = binary ? 1024.0 : 1000.0;
    static constexpr std::array<std::string_view, 8> decimal{"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static constexpr std::array<std::string_view, 8> binary_units{"KiB", "MiB", "GiB", "TiB",
                                                                  "PiB", "EiB", "ZiB", "YiB"};
    // The powers base**2 to base**9 as Python's integers, which it compares
    // with a float exactly: 1e24 as a float is a little less than 1000**8.
    static constexpr std::array<__int128, 8> decimal_powers{
        __int128{1'000'000},
        __int128{1'000'000'000},
        __int128{1'000'000'000'000},
        __int128{1'000'000'000'000'000},
        __int128{1'000'000'000'000'000'000},
        __int128{1'000'000'000'000'000'000} * 1000,
        __int128{1'000'000'000'000'000'000} * 1'000'000,
        __int128{1'000'000'000'000'000'000} * 1'000'000'000,
    };
    const auto below = [&](__int128 unit) {
        // Every float from 2^53 on is a whole number, and those below 2^126
        // convert to the integer exactly.
        if (std::isnan(*bytes) || *bytes >= 0x1p126) return false;
        if (*bytes < 0x1p53) return *bytes < static_cast<double>(unit) || unit > (__int128{1} << 53);
        return static_cast<__int128>(*bytes) < unit;
    };
    if (*bytes == 1) return Value::of("1 Byte");
    if (*bytes < base) {
        if (std::isinf(*bytes)) invalid(site, "filter 'filesizeformat' cannot format infinity");
        return Value::of(fmt::format("{} Bytes", static_cast<std::int64_t>(std::trunc(*bytes))));
    }
    for (std::size_t i = 0; i < decimal.size(); ++i) {
        const __int128 unit = binary ? __int128{1} << (10 * (i + 2)) : decimal_powers[i];
        if (below(unit) || i + 1 == decimal.size()) {
            double shown = base * *bytes / static_cast<double>(unit);
            if (std::isnan(shown)) shown = std::fabs(shown);
            return Value::of(fmt::format("{:.1f} {}", shown, binary ? binary_units[i] : decimal[i]));
        }
    }
    return Value::of("");
}

}  // namespace

void add_number_filters(std::vector<FilterSpec>& filters) {
    constexpr auto refused = UndefinedInput::refused;
    filters.insert(filters.end(),
                   {
                       {"abs", no_parameters, refused, false, false, filter_abs},
                       {"filesizeformat", filesizeformat_parameters, refused, false, false, filter_filesizeformat},
                       {"float", float_parameters, refused, true, false, filter_float},
                       {"int", int_parameters, refused, true, false, filter_int},
                       {"round", round_parameters, refused, false, false, filter_round},
                   });
}

}  // namespace installer_commons::platform::templating::detail

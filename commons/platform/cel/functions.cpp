#include "commons/platform/cel/functions.h"

#include "commons/base/utf8.h"
#include "commons/platform/cel/time.h"
#include "commons/platform/cel/utf8.h"
#include "commons/platform/cel/zone_database.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

namespace installer_commons::platform::cel::detail {

CelError CostMeter::over_budget() const {
    return CelError{
        CelErrorKind::limit_exceeded, fmt::format("evaluation cost exceeded the limit of {}", limits_.max_cost), {}};
}

std::expected<void, CelError> CostMeter::charge_text(std::size_t bytes) {
    if (bytes > limits_.max_text_bytes)
        return std::unexpected(
            CelError{CelErrorKind::limit_exceeded,
                     fmt::format("string or bytes value longer than the limit of {} bytes", limits_.max_text_bytes),
                     {}});
    return charge(1 + bytes / 8);
}

std::expected<void, CelError> CostMeter::charge_collection(std::size_t size) {
    if (size > limits_.max_collection_size)
        return std::unexpected(
            CelError{CelErrorKind::limit_exceeded,
                     fmt::format("list or map larger than the limit of {} entries", limits_.max_collection_size),
                     {}});
    return charge(1 + size);
}

std::expected<void, CelError> CostMeter::grow_collection(std::size_t size) {
    if (size > limits_.max_collection_size)
        return std::unexpected(
            CelError{CelErrorKind::limit_exceeded,
                     fmt::format("list or map larger than the limit of {} entries", limits_.max_collection_size),
                     {}});
    return charge(1);
}

CelError no_matching_overload(std::string_view function, const Value* receiver, Arguments args) {
    std::string types;
    if (receiver != nullptr) types = std::string(receiver->type_name()) + ".";
    std::string list;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!list.empty()) list += ", ";
        list += args[i].type_name();
    }
    return CelError{CelErrorKind::no_matching_overload,
                    fmt::format("no matching overload for '{}' applied to {}({})", function, types, list),
                    {}};
}

namespace {

using Result = std::expected<Value, CelError>;

#define CEL_OVERLOAD_ERROR(NAME) std::unexpected(no_matching_overload(NAME, receiver, args))

bool global_unary(const Value* receiver, Arguments args) { return receiver == nullptr && args.size() == 1; }

// Numbers in text: an optional sign and decimal digits; for doubles also a
// fraction, an exponent, "inf" or "nan". Independent of the process locale.
template <typename T>
bool parse_number(std::string_view text, T& out) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return false;
    }
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// An integer's digits without going through a format string.
template <typename Integer>
std::string decimal(Integer i) {
    char digits[24];
    // Room for the longest, so the conversion cannot fail.
    char* end = std::to_chars(std::begin(digits), std::end(digits), i).ptr;
    return std::string(digits, end);
}

std::string format_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", d);
}

Result size(CostMeter& meter, const Value* receiver, Arguments args) {
    const Value* target = nullptr;
    if (receiver != nullptr && args.empty()) target = receiver;
    else if (receiver == nullptr && args.size() == 1) target = &args[0];
    if (target == nullptr) return CEL_OVERLOAD_ERROR("size");
    switch (target->kind()) {
        case ValueKind::string: {
            if (auto charged = meter.charge(target->as_string().size() / 8); !charged)
                return std::unexpected(charged.error());
            return Value::int64(static_cast<std::int64_t>(code_point_count(target->as_string())));
        }
        case ValueKind::bytes: return Value::int64(static_cast<std::int64_t>(target->as_bytes().size()));
        case ValueKind::list: return Value::int64(static_cast<std::int64_t>(target->as_list().size()));
        case ValueKind::map: return Value::int64(static_cast<std::int64_t>(target->as_map().size()));
        default: return CEL_OVERLOAD_ERROR("size");
    }
}

template <typename Test>
Result string_test(const char* name, Test test, CostMeter& meter, const Value* receiver, Arguments args) {
    if (receiver == nullptr || args.size() != 1 || !receiver->is(ValueKind::string) || !args[0].is(ValueKind::string))
        return CEL_OVERLOAD_ERROR(name);
    // A substring search may compare the needle at every position.
    const std::uint64_t units = name == std::string_view("contains")
                                    ? (receiver->as_string().size() / 8 + 1) * (args[0].as_string().size() / 8 + 1)
                                    : args[0].as_string().size() / 8 + 1;
    if (auto charged = meter.charge(units); !charged) return std::unexpected(charged.error());
    return Value::boolean(test(std::string_view(receiver->as_string()), std::string_view(args[0].as_string())));
}

Result contains(CostMeter& meter, const Value* receiver, Arguments args) {
    return string_test(
        "contains", [](std::string_view s, std::string_view t) { return s.find(t) != std::string_view::npos; }, meter,
        receiver, args);
}

Result starts_with(CostMeter& meter, const Value* receiver, Arguments args) {
    return string_test(
        "startsWith", [](std::string_view s, std::string_view t) { return s.starts_with(t); }, meter, receiver, args);
}

Result ends_with(CostMeter& meter, const Value* receiver, Arguments args) {
    return string_test(
        "endsWith", [](std::string_view s, std::string_view t) { return s.ends_with(t); }, meter, receiver, args);
}

// The kind of fault alone: RE2's own text quotes the pattern, which may come
// from the data.
std::string regex_fault(const RE2& regex) {
    switch (regex.error_code()) {
        case RE2::ErrorBadEscape: return "bad escape sequence";
        case RE2::ErrorBadCharClass: return "bad character class";
        case RE2::ErrorBadCharRange: return "bad character class range";
        case RE2::ErrorMissingBracket: return "missing closing ]";
        case RE2::ErrorMissingParen: return "missing or unbalanced parenthesis";
        case RE2::ErrorTrailingBackslash: return "trailing backslash";
        case RE2::ErrorRepeatArgument: return "repetition operator without an argument";
        case RE2::ErrorRepeatSize: return "bad repetition count";
        case RE2::ErrorRepeatOp: return "bad repetition operator";
        case RE2::ErrorBadPerlOp: return "bad perl operator";
        case RE2::ErrorBadUTF8: return "invalid UTF-8";
        case RE2::ErrorBadNamedCapture: return "bad named capture group";
        case RE2::ErrorPatternTooLarge: return "pattern too large";
        default: return "malformed pattern";
    }
}

// RE2 matches in time linear in the text, whatever the pattern, so a
// catalog's pattern cannot stall the run; its memory is bounded by RE2's own
// per-pattern budget.
Result matches(CostMeter& meter, const Value* receiver, Arguments args) {
    const Value* text = nullptr;
    const Value* pattern = nullptr;
    if (receiver != nullptr && args.size() == 1) {
        text = receiver;
        pattern = &args[0];
    } else if (receiver == nullptr && args.size() == 2) {
        text = &args[0];
        pattern = &args[1];
    }
    if (text == nullptr || !text->is(ValueKind::string) || !pattern->is(ValueKind::string))
        return CEL_OVERLOAD_ERROR("matches");
    if (auto charged = meter.charge(1 + pattern->as_string().size() / 8); !charged)
        return std::unexpected(charged.error());
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 regex(pattern->as_string(), options);
    if (!regex.ok()) return error(CelErrorKind::invalid_argument, "invalid regular expression: " + regex_fault(regex));
    // Compiling costs about the program's size, and matching may walk the
    // program once per byte of text when RE2 falls back from its DFA.
    const auto program = static_cast<std::uint64_t>(std::max(regex.ProgramSize(), 1));
    if (auto charged = meter.charge(program + (text->as_string().size() / 8 + 1) * (program / 64 + 1)); !charged)
        return std::unexpected(charged.error());
    return Value::boolean(RE2::PartialMatch(text->as_string(), regex));
}

Result to_int(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("int");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::int64: return v;
        case ValueKind::uint64:
            if (v.as_uint() > static_cast<std::uint64_t>(INT64_MAX))
                return error(CelErrorKind::overflow, "int conversion out of range");
            return Value::int64(static_cast<std::int64_t>(v.as_uint()));
        case ValueKind::double_: {
            const double d = v.as_double();
            // Exclusive at both ends: -2^63 itself is refused, as the language's
            // conversion range is open.
            if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
                return error(CelErrorKind::overflow, "int conversion out of range");
            return Value::int64(static_cast<std::int64_t>(d));
        }
        case ValueKind::string: {
            std::int64_t out = 0;
            if (!parse_number(v.as_string(), out))
                return error(CelErrorKind::invalid_argument, "string is not a valid int");
            return Value::int64(out);
        }
        case ValueKind::timestamp: return Value::int64(v.as_timestamp().seconds);
        default: return CEL_OVERLOAD_ERROR("int");
    }
}

Result to_uint(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("uint");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::uint64: return v;
        case ValueKind::int64:
            if (v.as_int() < 0) return error(CelErrorKind::overflow, "uint conversion out of range");
            return Value::uint64(static_cast<std::uint64_t>(v.as_int()));
        case ValueKind::double_: {
            const double d = v.as_double();
            if (!(d > -1.0 && d < 18446744073709551616.0))
                return error(CelErrorKind::overflow, "uint conversion out of range");
            return Value::uint64(static_cast<std::uint64_t>(d));
        }
        case ValueKind::string: {
            std::uint64_t out = 0;
            if (!parse_number(v.as_string(), out))
                return error(CelErrorKind::invalid_argument, "string is not a valid uint");
            return Value::uint64(out);
        }
        default: return CEL_OVERLOAD_ERROR("uint");
    }
}

Result to_double(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("double");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::double_: return v;
        case ValueKind::int64: return Value::double_(static_cast<double>(v.as_int()));
        case ValueKind::uint64: return Value::double_(static_cast<double>(v.as_uint()));
        case ValueKind::string: {
            double out = 0;
            if (!parse_number(v.as_string(), out))
                return error(CelErrorKind::invalid_argument, "string is not a valid double");
            return Value::double_(out);
        }
        default: return CEL_OVERLOAD_ERROR("double");
    }
}

Result to_string(CostMeter& meter, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("string");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::string: return v;
        case ValueKind::boolean: return Value::string(v.as_bool() ? "true" : "false");
        case ValueKind::int64: return Value::string(decimal(v.as_int()));
        case ValueKind::uint64: return Value::string(decimal(v.as_uint()));
        case ValueKind::double_: return Value::string(format_double(v.as_double()));
        case ValueKind::bytes: {
            if (auto charged = meter.charge_text(v.as_bytes().size()); !charged)
                return std::unexpected(charged.error());
            if (!base::is_valid_utf8(v.as_bytes()))
                return error(CelErrorKind::invalid_argument, "bytes are not valid UTF-8");
            return Value::string(v.as_bytes());
        }
        case ValueKind::timestamp: return Value::string(format_timestamp(v.as_timestamp()));
        case ValueKind::duration: return Value::string(format_duration(v.as_duration()));
        default: return CEL_OVERLOAD_ERROR("string");
    }
}

Result to_bytes(CostMeter& meter, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("bytes");
    const Value& v = args[0];
    if (v.is(ValueKind::bytes)) return v;
    if (!v.is(ValueKind::string)) return CEL_OVERLOAD_ERROR("bytes");
    if (auto charged = meter.charge_text(v.as_string().size()); !charged) return std::unexpected(charged.error());
    return Value::bytes(v.as_string());
}

Result to_bool(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("bool");
    const Value& v = args[0];
    if (v.is(ValueKind::boolean)) return v;
    if (!v.is(ValueKind::string)) return CEL_OVERLOAD_ERROR("bool");
    const std::string& s = v.as_string();
    if (s == "true" || s == "True" || s == "TRUE" || s == "t" || s == "T" || s == "1") return Value::boolean(true);
    if (s == "false" || s == "False" || s == "FALSE" || s == "f" || s == "F" || s == "0") return Value::boolean(false);
    return error(CelErrorKind::invalid_argument, "string is not a valid bool");
}

Result dyn(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("dyn");
    return args[0];
}

Result type_of(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("type");
    return Value::type(std::string(args[0].type_name()));
}

// Time texts fail either for their form ("invalid …") or for their range.
CelErrorKind text_fault_kind(const std::string& message) {
    return message.starts_with("invalid") ? CelErrorKind::invalid_argument : CelErrorKind::overflow;
}

Result to_timestamp(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("timestamp");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::timestamp: return v;
        case ValueKind::string: {
            auto t = parse_timestamp(v.as_string());
            if (!t) return error(text_fault_kind(t.error()), t.error());
            return Value::timestamp(*t);
        }
        case ValueKind::int64: {
            auto t = make_timestamp(v.as_int(), 0);
            if (!t) return error(CelErrorKind::overflow, t.error());
            return Value::timestamp(*t);
        }
        default: return CEL_OVERLOAD_ERROR("timestamp");
    }
}

Result to_duration(CostMeter&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("duration");
    const Value& v = args[0];
    if (v.is(ValueKind::duration)) return v;
    if (!v.is(ValueKind::string)) return CEL_OVERLOAD_ERROR("duration");
    auto d = parse_duration(v.as_string());
    if (!d) return error(text_fault_kind(d.error()), d.error());
    return Value::duration(*d);
}

enum class Field {
    full_year,
    month,
    date,
    day_of_month,
    day_of_week,
    day_of_year,
    hours,
    minutes,
    seconds,
    milliseconds
};

template <Field field>
Result accessor(CostMeter&, const Value* receiver, Arguments args) {
    static constexpr const char* names[] = {"getFullYear",  "getMonth",       "getDate",  "getDayOfMonth",
                                            "getDayOfWeek", "getDayOfYear",   "getHours", "getMinutes",
                                            "getSeconds",   "getMilliseconds"};
    const char* name = names[static_cast<int>(field)];
    if (receiver == nullptr) return CEL_OVERLOAD_ERROR(name);
    if (receiver->is(ValueKind::duration)) {
        if (!args.empty()) return CEL_OVERLOAD_ERROR(name);
        const Duration d = receiver->as_duration();
        switch (field) {
            case Field::hours: return Value::int64(d.seconds / 3600);
            case Field::minutes: return Value::int64(d.seconds / 60);
            case Field::seconds: return Value::int64(d.seconds);
            // The milliseconds within the second, as the language defines it,
            // not the whole duration in milliseconds.
            case Field::milliseconds: return Value::int64(d.nanos / 1'000'000);
            default: return CEL_OVERLOAD_ERROR(name);
        }
    }
    if (!receiver->is(ValueKind::timestamp) || args.size() > 1) return CEL_OVERLOAD_ERROR(name);
    std::int32_t offset = 0;
    if (args.size() == 1) {
        if (!args[0].is(ValueKind::string)) return CEL_OVERLOAD_ERROR(name);
        auto zone = zone_offset_at(args[0].as_string(), receiver->as_timestamp());
        if (!zone) return error(CelErrorKind::invalid_argument, zone.error());
        offset = *zone;
    }
    const CivilTime civil = civil_time(receiver->as_timestamp(), offset);
    switch (field) {
        case Field::full_year: return Value::int64(civil.year);
        case Field::month: return Value::int64(civil.month - 1);
        case Field::date: return Value::int64(civil.day);
        case Field::day_of_month: return Value::int64(civil.day - 1);
        case Field::day_of_week: return Value::int64(civil.day_of_week);
        case Field::day_of_year: return Value::int64(civil.day_of_year);
        case Field::hours: return Value::int64(civil.hours);
        case Field::minutes: return Value::int64(civil.minutes);
        case Field::seconds: return Value::int64(civil.seconds);
        case Field::milliseconds: return Value::int64(civil.milliseconds);
    }
    return CEL_OVERLOAD_ERROR(name);
}

#undef CEL_OVERLOAD_ERROR

constexpr std::pair<std::string_view, Function> functions[] = {
    {"size", size},
    {"contains", contains},
    {"startsWith", starts_with},
    {"endsWith", ends_with},
    {"matches", matches},
    {"int", to_int},
    {"uint", to_uint},
    {"double", to_double},
    {"string", to_string},
    {"bytes", to_bytes},
    {"bool", to_bool},
    {"dyn", dyn},
    {"type", type_of},
    {"timestamp", to_timestamp},
    {"duration", to_duration},
    {"getFullYear", accessor<Field::full_year>},
    {"getMonth", accessor<Field::month>},
    {"getDate", accessor<Field::date>},
    {"getDayOfMonth", accessor<Field::day_of_month>},
    {"getDayOfWeek", accessor<Field::day_of_week>},
    {"getDayOfYear", accessor<Field::day_of_year>},
    {"getHours", accessor<Field::hours>},
    {"getMinutes", accessor<Field::minutes>},
    {"getSeconds", accessor<Field::seconds>},
    {"getMilliseconds", accessor<Field::milliseconds>},
};

}  // namespace

Function find_function(std::string_view name) {
    for (const auto& [function_name, function] : functions)
        if (function_name == name) return function;
    return nullptr;
}

}  // namespace installer_commons::platform::cel::detail

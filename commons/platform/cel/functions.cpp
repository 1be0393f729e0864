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

bool CostMeter::reach_checkpoint() {
    if (spent_ > limits_.max_cost) halt_ = Halt::budget;
    else if (stop_.stop_requested()) halt_ = Halt::stop;
    else if (!deadline_.is_never() && deadline_.expired()) halt_ = Halt::deadline;
    if (halt_ != Halt::none) {
        // Every later step looks again, and fails again.
        checkpoint_ = 0;
        return false;
    }
    // The budget's end is a checkpoint too, so that spending past it is
    // seen at the step that does.
    const std::uint64_t left = limits_.max_cost - spent_;
    checkpoint_ =
        left < poll_interval ? limits_.max_cost + (limits_.max_cost < UINT64_MAX ? 1 : 0) : spent_ + poll_interval;
    return true;
}

CelError CostMeter::failure() const {
    switch (halt_) {
        case Halt::stop: return CelError{CelErrorKind::stopped, "evaluation stopped", {}};
        case Halt::deadline:
            return CelError{CelErrorKind::time_limit_exceeded, "evaluation went past its time limit", {}};
        default:
            return CelError{CelErrorKind::limit_exceeded,
                            fmt::format("evaluation cost exceeded the limit of {}", limits_.max_cost),
                            {}};
    }
}

CelError CostMeter::text_too_long() const {
    return CelError{CelErrorKind::limit_exceeded,
                    fmt::format("string or bytes value longer than the limit of {} bytes", limits_.max_text_bytes),
                    {}};
}

CelError CostMeter::collection_too_large() const {
    return CelError{CelErrorKind::limit_exceeded,
                    fmt::format("list or map larger than the limit of {} entries", limits_.max_collection_size),
                    {}};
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

// For reading a text (a number, a time, a zone's name): its bytes, as every
// other walk over text is charged. A shared text read in a loop is read anew
// each time.
std::expected<void, CelError> charge_reading(Evaluation& evaluation, const std::string& text) {
    return evaluation.meter.charge(text.size() / 8);
}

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

Result size(Evaluation& evaluation, const Value* receiver, Arguments args) {
    const Value* target = nullptr;
    if (receiver != nullptr && args.empty()) target = receiver;
    else if (receiver == nullptr && args.size() == 1) target = &args[0];
    if (target == nullptr) return CEL_OVERLOAD_ERROR("size");
    switch (target->kind()) {
        case ValueKind::string: {
            if (auto charged = evaluation.meter.charge(target->as_string().size() / 8); !charged)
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

Result contains(Evaluation& evaluation, const Value* receiver, Arguments args) {
    return string_test(
        "contains", [](std::string_view s, std::string_view t) { return s.find(t) != std::string_view::npos; },
        evaluation.meter, receiver, args);
}

Result starts_with(Evaluation& evaluation, const Value* receiver, Arguments args) {
    return string_test(
        "startsWith", [](std::string_view s, std::string_view t) { return s.starts_with(t); }, evaluation.meter,
        receiver, args);
}

Result ends_with(Evaluation& evaluation, const Value* receiver, Arguments args) {
    return string_test(
        "endsWith", [](std::string_view s, std::string_view t) { return s.ends_with(t); }, evaluation.meter, receiver,
        args);
}

// RE2 bounds the memory of a compiled program, not the work before it: it
// builds every Unicode class from its tables (tens of microseconds each) and
// expands every counted repetition, x{1,1000} into a thousand nested optional
// copies whose flattening takes time quadratic in their number, so that a
// pattern of a few hundred bytes could compile for seconds and one of a few
// kilobytes for minutes, in gigabytes. A pattern is weighed before RE2 sees
// it: its length and its counted repetitions are bounded, and the costly
// parts are charged. The bounds are far above the name, label, e-mail and
// address patterns a catalog uses (a few dozen bytes, a few repetitions).
constexpr std::size_t max_pattern_bytes = 1000;
constexpr std::uint64_t max_pattern_repetitions = 1000;
// RE2's own memory budget (8 MiB). A Unicode class under a count, as in
// ^[\p{L}\p{N}._-]{1,63}$ or ^\p{L}{1,20}$, compiles to 20,000 to 340,000
// instructions, which RE2's default holds and anything much smaller refuses;
// a larger program is refused in about 0.1 s, and the evaluator's process has
// its own time limit and memory cap beside.
constexpr std::int64_t pattern_memory = std::int64_t{8} << 20;
// What compiling costs in units of about the time an evaluation step takes
// (10 to 20 ns), from measurements of RE2: 100 µs a Unicode class before
// compiling and 0.2 to 1.8 µs an instruction of the compiled program, once a
// pattern, however often it matches. A compile is charged below its time, so
// that the largest program RE2 holds (half a second to build) still fits the
// budget once; a loop that compiles many distinct patterns is ended after a
// few seconds' work.
constexpr std::uint64_t units_per_pattern_byte = 64;
constexpr std::uint64_t units_per_unicode_class = 16384;
constexpr std::uint64_t units_per_instruction = 16;
// A program RE2 refused as too large cost as much as the largest it accepts.
constexpr std::uint64_t units_per_refused_program = units_per_instruction * 350'000;
// Compiled patterns one evaluation keeps, and the instructions they may hold
// in all, so that a check of a few dozen distinct patterns over thousands of
// rows compiles each once, while the programs kept (about 16 bytes an
// instruction, beside the match cache RE2 bounds for each) stay at tens of
// megabytes: a dozen of RE2's largest, or 64 ordinary ones.
constexpr std::size_t kept_patterns = 64;
constexpr std::uint64_t kept_instructions = std::uint64_t{4} << 20;

// The counted repetitions ({n}, {n,} and {n,m}: the larger number) summed, and
// the Unicode class escapes (\p, \P). Braces in a class or after \Q count as
// well, which only overestimates.
struct PatternWeight {
    std::uint64_t repetitions = 0;
    std::uint64_t unicode_classes = 0;
};

PatternWeight weigh(std::string_view pattern) {
    PatternWeight weight;
    const auto digits = [&](std::size_t& at) {
        std::uint64_t number = 0;
        while (at < pattern.size() && pattern[at] >= '0' && pattern[at] <= '9') {
            number = std::min<std::uint64_t>(number * 10 + static_cast<std::uint64_t>(pattern[at] - '0'), 1'000'000);
            ++at;
        }
        return number;
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 < pattern.size() && (pattern[i + 1] == 'p' || pattern[i + 1] == 'P')) ++weight.unicode_classes;
            ++i;
            continue;
        }
        if (pattern[i] != '{') continue;
        std::size_t at = i + 1;
        const std::size_t first = at;
        std::uint64_t largest = digits(at);
        if (at == first) continue;
        if (at < pattern.size() && pattern[at] == ',') {
            ++at;
            largest = std::max(largest, digits(at));
        }
        // RE2 refuses a count above 1000 itself, as it parses.
        if (at < pattern.size() && pattern[at] == '}' && largest <= 1000) weight.repetitions += largest;
    }
    return weight;
}

// The kind of fault alone: RE2's own text quotes the pattern, which may come
// from the data.
CelError regex_fault(const RE2& regex) {
    std::string what;
    switch (regex.error_code()) {
        case RE2::ErrorPatternTooLarge:
            return CelError{CelErrorKind::limit_exceeded,
                            fmt::format("regular expression compiles to a program larger than the limit of {} MiB",
                                        pattern_memory >> 20),
                            {}};
        case RE2::ErrorBadEscape: what = "bad escape sequence"; break;
        case RE2::ErrorBadCharClass: what = "bad character class"; break;
        case RE2::ErrorBadCharRange: what = "bad character class range"; break;
        case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
        case RE2::ErrorMissingParen: what = "missing or unbalanced parenthesis"; break;
        case RE2::ErrorTrailingBackslash: what = "trailing backslash"; break;
        case RE2::ErrorRepeatArgument: what = "repetition operator without an argument"; break;
        case RE2::ErrorRepeatSize: what = "bad repetition count"; break;
        case RE2::ErrorRepeatOp: what = "bad repetition operator"; break;
        case RE2::ErrorBadPerlOp: what = "bad perl operator"; break;
        case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
        case RE2::ErrorBadNamedCapture: what = "bad named capture group"; break;
        default: what = "malformed pattern"; break;
    }
    return CelError{CelErrorKind::invalid_argument, "invalid regular expression: " + what, {}};
}

// The compiled program of `pattern` (a string), from this evaluation's
// patterns or compiled and kept there, each compile charged.
std::expected<const RE2*, CelError> compiled_pattern(Evaluation& evaluation, const Value& pattern) {
    CostMeter& meter = evaluation.meter;
    const std::string& text = pattern.as_string();
    // Finding it compares its bytes with those of each kept pattern as long.
    if (auto charged = meter.charge(1 + text.size() / 8); !charged) return std::unexpected(charged.error());
    for (const CompiledPattern& kept : evaluation.patterns) {
        const std::string& kept_text = kept.pattern.as_string();
        if (&kept_text != &text && kept_text != text) continue;
        if (kept.fault) return std::unexpected(*kept.fault);
        return kept.program.get();
    }
    if (text.size() > max_pattern_bytes)
        return error(CelErrorKind::limit_exceeded,
                     fmt::format("regular expression longer than the limit of {} bytes", max_pattern_bytes));
    const PatternWeight weight = weigh(text);
    if (weight.repetitions > max_pattern_repetitions)
        return error(
            CelErrorKind::limit_exceeded,
            fmt::format("regular expression repeats more than the limit of {} times in all", max_pattern_repetitions));
    if (auto charged =
            meter.charge(units_per_pattern_byte * text.size() + units_per_unicode_class * weight.unicode_classes);
        !charged)
        return std::unexpected(charged.error());

    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(pattern_memory);
    auto program = std::make_shared<const RE2>(text, options);
    CompiledPattern compiled{pattern, nullptr, std::nullopt};
    if (program->ok()) {
        const auto instructions = static_cast<std::uint64_t>(program->ProgramSize());
        if (auto charged = meter.charge(units_per_instruction * instructions); !charged)
            return std::unexpected(charged.error());
        compiled.program = std::move(program);
    } else {
        compiled.fault = regex_fault(*program);
        if (program->error_code() == RE2::ErrorPatternTooLarge)
            if (auto charged = meter.charge(units_per_refused_program); !charged)
                return std::unexpected(charged.error());
    }
    const std::uint64_t instructions =
        compiled.program ? static_cast<std::uint64_t>(compiled.program->ProgramSize()) : 0;
    while (!evaluation.patterns.empty() && (evaluation.patterns.size() >= kept_patterns ||
                                            evaluation.kept_instructions + instructions > kept_instructions)) {
        const CompiledPattern& oldest = evaluation.patterns.front();
        if (oldest.program) evaluation.kept_instructions -= static_cast<std::uint64_t>(oldest.program->ProgramSize());
        evaluation.patterns.erase(evaluation.patterns.begin());
    }
    evaluation.kept_instructions += instructions;
    evaluation.patterns.push_back(std::move(compiled));
    const CompiledPattern& kept = evaluation.patterns.back();
    if (kept.fault) return std::unexpected(*kept.fault);
    return kept.program.get();
}

Result matches(Evaluation& evaluation, const Value* receiver, Arguments args) {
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
    auto regex = compiled_pattern(evaluation, *pattern);
    if (!regex) return std::unexpected(std::move(regex.error()));
    // Charged before it runs by its text alone, as reading it: RE2's DFA
    // reads a byte in a few nanoseconds whatever the program, and where the
    // DFA gives way to the NFA (a program whose states outgrow the DFA's
    // memory, as a Unicode class under a count does) the NFA walks the
    // threads alive at each byte: a few microseconds for a name of 30 bytes
    // against ^[\p{L}\p{N}._-]{1,63}$, a thousand times its charge for a
    // pattern that keeps a thousand threads alive. RE2 tells no count of its
    // work: the stop and the clock are looked at after every match, so that a
    // loop of such matches ends at the evaluation's time limit, as one alone
    // ends at its process's.
    const std::string& subject = text->as_string();
    if (auto charged = evaluation.meter.charge(1 + subject.size() / 8); !charged)
        return std::unexpected(charged.error());
    const bool matched = RE2::PartialMatch(subject, **regex);
    if (!evaluation.meter.look()) return std::unexpected(evaluation.meter.failure());
    return Value::boolean(matched);
}

Result to_int(Evaluation& evaluation, const Value* receiver, Arguments args) {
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
            if (auto charged = charge_reading(evaluation, v.as_string()); !charged)
                return std::unexpected(charged.error());
            std::int64_t out = 0;
            if (!parse_number(v.as_string(), out))
                return error(CelErrorKind::invalid_argument, "string is not a valid int");
            return Value::int64(out);
        }
        case ValueKind::timestamp: return Value::int64(v.as_timestamp().seconds);
        default: return CEL_OVERLOAD_ERROR("int");
    }
}

Result to_uint(Evaluation& evaluation, const Value* receiver, Arguments args) {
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
            if (auto charged = charge_reading(evaluation, v.as_string()); !charged)
                return std::unexpected(charged.error());
            std::uint64_t out = 0;
            if (!parse_number(v.as_string(), out))
                return error(CelErrorKind::invalid_argument, "string is not a valid uint");
            return Value::uint64(out);
        }
        default: return CEL_OVERLOAD_ERROR("uint");
    }
}

Result to_double(Evaluation& evaluation, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("double");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::double_: return v;
        case ValueKind::int64: return Value::double_(static_cast<double>(v.as_int()));
        case ValueKind::uint64: return Value::double_(static_cast<double>(v.as_uint()));
        case ValueKind::string: {
            if (auto charged = charge_reading(evaluation, v.as_string()); !charged)
                return std::unexpected(charged.error());
            double out = 0;
            if (!parse_number(v.as_string(), out))
                return error(CelErrorKind::invalid_argument, "string is not a valid double");
            return Value::double_(out);
        }
        default: return CEL_OVERLOAD_ERROR("double");
    }
}

Result to_string(Evaluation& evaluation, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("string");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::string: return v;
        case ValueKind::boolean: return Value::string(v.as_bool() ? "true" : "false");
        case ValueKind::int64: return Value::string(decimal(v.as_int()));
        case ValueKind::uint64: return Value::string(decimal(v.as_uint()));
        case ValueKind::double_: return Value::string(format_double(v.as_double()));
        case ValueKind::bytes: {
            if (auto charged = evaluation.meter.charge_text(v.as_bytes().size()); !charged)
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

Result to_bytes(Evaluation& evaluation, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("bytes");
    const Value& v = args[0];
    if (v.is(ValueKind::bytes)) return v;
    if (!v.is(ValueKind::string)) return CEL_OVERLOAD_ERROR("bytes");
    if (auto charged = evaluation.meter.charge_text(v.as_string().size()); !charged)
        return std::unexpected(charged.error());
    return Value::bytes(v.as_string());
}

Result to_bool(Evaluation&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("bool");
    const Value& v = args[0];
    if (v.is(ValueKind::boolean)) return v;
    if (!v.is(ValueKind::string)) return CEL_OVERLOAD_ERROR("bool");
    const std::string& s = v.as_string();
    if (s == "true" || s == "True" || s == "TRUE" || s == "t" || s == "T" || s == "1") return Value::boolean(true);
    if (s == "false" || s == "False" || s == "FALSE" || s == "f" || s == "F" || s == "0") return Value::boolean(false);
    return error(CelErrorKind::invalid_argument, "string is not a valid bool");
}

Result dyn(Evaluation&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("dyn");
    return args[0];
}

Result type_of(Evaluation&, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("type");
    return Value::type(std::string(args[0].type_name()));
}

// Time texts fail either for their form ("invalid …") or for their range.
CelErrorKind text_fault_kind(const std::string& message) {
    return message.starts_with("invalid") ? CelErrorKind::invalid_argument : CelErrorKind::overflow;
}

Result to_timestamp(Evaluation& evaluation, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("timestamp");
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::timestamp: return v;
        case ValueKind::string: {
            if (auto charged = charge_reading(evaluation, v.as_string()); !charged)
                return std::unexpected(charged.error());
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

Result to_duration(Evaluation& evaluation, const Value* receiver, Arguments args) {
    if (!global_unary(receiver, args)) return CEL_OVERLOAD_ERROR("duration");
    const Value& v = args[0];
    if (v.is(ValueKind::duration)) return v;
    if (!v.is(ValueKind::string)) return CEL_OVERLOAD_ERROR("duration");
    if (auto charged = charge_reading(evaluation, v.as_string()); !charged) return std::unexpected(charged.error());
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
Result accessor(Evaluation& evaluation, const Value* receiver, Arguments args) {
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
        if (auto charged = charge_reading(evaluation, args[0].as_string()); !charged)
            return std::unexpected(charged.error());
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

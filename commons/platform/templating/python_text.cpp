#include "commons/platform/templating/python_text.h"

#include "commons/base/utf8.h"
#include "commons/platform/templating/classic_numbers.h"
#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/unicode_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace installer_commons::platform::templating::detail {
namespace {

// ---- repr ----

// Stops soon after `out` passes `limit` bytes: the caller refuses or drops
// what it made.
void append_string_repr(std::string& out, std::string_view text,
                        std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    out += quote;
    for (std::size_t at = 0; at < text.size() && out.size() <= limit;) {
        const char32_t c = unicode::next_code_point(text, at);
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x7f || unicode::is_printable(c)) {
            base::append_utf8(out, c);
        } else if (c < 0x100) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    out += quote;
}

// repr() of `json`, stopping soon after `out` passes `limit` bytes; past the
// size bound it fails. What it writes is charged as made.
void append_repr(std::string& out, const Json& json, const CallSite& site, std::size_t limit) {
    site.charge();
    const std::size_t before = out.size();
    switch (json.type()) {
        case Json::value_t::null: out += "None"; return;
        case Json::value_t::boolean: out += json.get<bool>() ? "True" : "False"; return;
        case Json::value_t::string:
            append_string_repr(out, json.get_ref<const std::string&>(), std::min(limit, site.max_bytes()));
            check_size(out.size(), site);
            site.charge_made(out.size() - before);
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : json) {
                if (out.size() > limit) return;
                if (!first) out += ", ";
                first = false;
                append_repr(out, element, site, limit);
                check_size(out.size(), site);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = json.begin(); it != json.end(); ++it) {
                if (out.size() > limit) return;
                if (!first) out += ", ";
                first = false;
                append_string_repr(out, it.key(), std::min(limit, site.max_bytes()));
                out += ": ";
                append_repr(out, *it, site, limit);
                check_size(out.size(), site);
            }
            out += '}';
            return;
        }
        default: append_printed(out, json); return;
    }
}

const Json& representable(const Value& value, const CallSite& site) {
    if (value.is_undefined()) undefined_error(site, value);
    if (value.is_object()) invalid(site, fmt::format("{} has no text form to show", value.object().kind_phrase()));
    return value.json();
}

std::string repr_of(const Json& json, const CallSite& site,
                    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::string out;
    append_repr(out, json, site, limit);
    return out;
}

// ---- pprint ----

// pprint's PrettyPrinter with its defaults: width 80, one space of indent a
// level, mapping keys sorted, nothing compacted.
class PrettyPrinter {
public:
    explicit PrettyPrinter(const CallSite& site) : site_(site) {}

    std::string run(const Json& json) {
        format(json, 0, 0, 0);
        return std::move(out_);
    }

private:
    static constexpr long width = 80;

    static long columns(std::string_view text) { return static_cast<long>(code_point_count(text)); }

    void write(std::string_view text) {
        check_size(out_.size() + text.size(), site_);
        site_.charge_made(text.size());
        out_ += text;
    }

    void format(const Json& json, long indent, long allowance, int level) {
        site_.charge();
        // Whether the value fits on the line needs no more of its repr()
        // than a line's bytes: at every level, the whole would take time in
        // the square of the value's size.
        const std::string rep = repr_of(json, site_, 4 * static_cast<std::size_t>(width) + 8);
        if (columns(rep) > width - indent - allowance) {
            if (json.is_object() && !json.empty()) {
                write("{");
                format_mapping(json, indent, allowance + 1, level + 1);
                write("}");
                return;
            }
            if (json.is_array() && !json.empty()) {
                write("[");
                format_items(json, indent, allowance + 1, level + 1);
                write("]");
                return;
            }
            if (json.is_string() && !json.get_ref<const std::string&>().empty()) {
                format_string(json.get_ref<const std::string&>(), indent, allowance, level + 1);
                return;
            }
        }
        write(rep);
    }

    void format_mapping(const Json& json, long indent, long allowance, int level) {
        indent += 1;
        const std::string separator = ",\n" + std::string(static_cast<std::size_t>(indent), ' ');
        std::size_t index = 0;
        for (auto it = json.begin(); it != json.end(); ++it, ++index) {
            const bool last = index + 1 == json.size();
            std::string key;
            append_string_repr(key, it.key());
            write(key);
            write(": ");
            format(*it, indent + columns(key) + 2, last ? allowance : 1, level);
            if (!last) write(separator);
        }
    }

    void format_items(const Json& json, long indent, long allowance, int level) {
        indent += 1;
        const std::string separator = ",\n" + std::string(static_cast<std::size_t>(indent), ' ');
        for (std::size_t i = 0; i < json.size(); ++i) {
            const bool last = i + 1 == json.size();
            if (i > 0) write(separator);
            format(json[i], indent, last ? allowance : 1, level);
        }
    }

    static std::string repr_text(std::string_view text) {
        std::string out;
        append_string_repr(out, text);
        return out;
    }

    // A long text as adjacent literals, one a line, split after runs of
    // whitespace; in parentheses at the top level.
    void format_string(std::string_view text, long indent, long allowance, int level) {
        std::vector<std::string> chunks;
        std::size_t line_count = 0;
        for_each_line(text, [&](std::string_view) { ++line_count; });
        check_item_count(line_count, site_);
        const std::vector<std::string_view> lines = lines_keeping_ends(text);
        // The literals are written only once all are made: their sum is
        // bounded as they are.
        std::size_t chunk_bytes = 0;
        const auto add_chunk = [&](std::string chunk) {
            chunk_bytes += chunk.size();
            check_size(chunk_bytes, site_);
            chunks.push_back(std::move(chunk));
        };
        if (level == 1) {
            indent += 1;
            allowance += 1;
        }
        long max_width1 = width - indent;
        const long max_width = width - indent;
        std::string rep;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A line is written out as repr() up to three times (whole, as
            // the candidates of its words, as its chunks) and each is
            // measured; its words are found through the Unicode tables.
            site_.charge_made(8 * lines[i].size());
            rep = repr_text(lines[i]);
            if (i + 1 == lines.size()) max_width1 -= allowance;
            if (columns(rep) <= max_width1) {
                add_chunk(rep);
                continue;
            }
            const std::vector<std::string_view> parts = word_parts(lines[i]);
            long max_width2 = max_width;
            std::string current;
            for (std::size_t j = 0; j < parts.size(); ++j) {
                std::string candidate = current + std::string(parts[j]);
                if (j + 1 == parts.size() && i + 1 == lines.size()) max_width2 -= allowance;
                if (columns(repr_text(candidate)) > max_width2) {
                    if (!current.empty()) add_chunk(repr_text(current));
                    current = std::string(parts[j]);
                } else {
                    current = std::move(candidate);
                }
            }
            if (!current.empty()) add_chunk(repr_text(current));
        }
        if (chunks.size() == 1) {
            write(rep);
            return;
        }
        if (level == 1) write("(");
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) write("\n" + std::string(static_cast<std::size_t>(indent), ' '));
            write(chunks[i]);
        }
        if (level == 1) write(")");
    }

    // str.splitlines(keepends=True).
    static std::vector<std::string_view> lines_keeping_ends(std::string_view text) {
        // Each line runs to where the next one starts, its break included.
        std::vector<std::string_view> bare;
        for_each_line(text, [&](std::string_view line) { bare.push_back(line); });
        std::vector<std::string_view> lines;
        for (std::size_t i = 0; i < bare.size(); ++i) {
            const auto begin = static_cast<std::size_t>(bare[i].data() - text.data());
            const std::size_t end =
                i + 1 < bare.size() ? static_cast<std::size_t>(bare[i + 1].data() - text.data()) : text.size();
            lines.push_back(text.substr(begin, end - begin));
        }
        return lines;
    }

    // re.findall(r'\S*\s*', line) without the empty match at the end.
    static std::vector<std::string_view> word_parts(std::string_view line) {
        std::vector<std::string_view> parts;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t start = at;
            while (at < line.size() && !is_python_space(line.substr(at, code_point_length(line, at))))
                at += code_point_length(line, at);
            while (at < line.size() && is_python_space(line.substr(at, code_point_length(line, at))))
                at += code_point_length(line, at);
            parts.push_back(line.substr(start, at - start));
        }
        return parts;
    }

    const CallSite& site_;
    std::string out_;
};

// ---- printf-style formatting ----

struct Spec {
    bool left = false;
    bool sign = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    std::optional<std::size_t> width;
    std::optional<std::size_t> precision;
    char conversion = 's';
};

std::size_t bounded(std::int64_t number, const CallSite& site) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(number, 0));
    check_size(size, site);
    return size;
}

std::string padded(std::string text, const Spec& spec, const CallSite& site) {
    if (!spec.width) return text;
    const std::size_t length = code_point_count(text);
    if (length >= *spec.width) return text;
    check_size(*spec.width, site);
    const std::string fill(*spec.width - length, ' ');
    return spec.left ? text + fill : fill + text;
}

class Formatter {
public:
    Formatter(const Value& format, std::vector<Value> arguments, bool as_tuple, const CallSite& site)
        : format_(format.json().get_ref<const std::string&>()),
          markup_(format.is_markup()),
          arguments_(std::move(arguments)),
          as_tuple_(as_tuple),
          site_(site) {
        if (!as_tuple_) {
            // Python takes anything with items as a mapping, and then does
            // not mind arguments left over: lists, mappings, and Jinja's
            // undefined values.
            const Value& single = arguments_.front();
            mapping_ =
                single.is_undefined() || (single.is_json() && (single.json().is_object() || single.json().is_array()));
            next_ = -2;
        }
    }

    Formatter(const Value& format, std::vector<std::pair<std::string, Value>> named, const CallSite& site)
        : format_(format.json().get_ref<const std::string&>()),
          markup_(format.is_markup()),
          as_tuple_(false),
          mapping_(true),
          named_(std::move(named)),
          site_(site) {
        // A mapping is its own single argument.
        arguments_.push_back(Value::of(Json::object()));
        next_ = -2;
    }

    Value run() {
        std::string out;
        for (std::size_t at = 0; at < format_.size();) {
            const std::size_t percent = format_.find('%', at);
            if (percent == std::string_view::npos) {
                out.append(format_.substr(at));
                break;
            }
            out.append(format_.substr(at, percent - at));
            at = percent + 1;
            if (at >= format_.size()) invalid(site_, "the format ends in the middle of a '%' conversion");
            out += conversion(at);
            check_size(out.size(), site_);
            site_.charge();
        }
        const bool unused = as_tuple_ ? next_ < static_cast<std::int64_t>(arguments_.size()) : next_ == -2;
        if (unused && !mapping_) invalid(site_, "not all arguments are used by the format");
        site_.charge_text(out.size());
        Value result = Value::of(std::move(out));
        return markup_ ? result.with_markup(true) : result;
    }

private:
    const Value& next_argument() {
        if (as_tuple_) {
            if (next_ >= static_cast<std::int64_t>(arguments_.size()))
                invalid(site_, "the format needs more arguments than it was given");
            return arguments_[static_cast<std::size_t>(next_++)];
        }
        if (next_ != -2) invalid(site_, "the format needs more arguments than it was given");
        next_ = -1;
        return arguments_.front();
    }

    std::int64_t star_argument() {
        const Value& value = next_argument();
        if (!value.is_json() || !is_integral(value.json()) ||
            (value.json().is_number_unsigned() &&
             value.json().get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()))
            invalid(site_, "'*' in a format needs an integer");
        return value.json().is_boolean() ? value.json().get<bool>() : value.json().get<std::int64_t>();
    }

    std::size_t digits(std::size_t& at) {
        std::size_t number = 0;
        while (at < format_.size() && format_[at] >= '0' && format_[at] <= '9') {
            number = number * 10 + static_cast<std::size_t>(format_[at] - '0');
            check_size(number, site_);
            ++at;
        }
        return number;
    }

    std::string conversion(std::size_t& at) {
        const std::size_t spec_start = at;
        std::optional<Value> keyed;
        if (format_[at] == '(') {
            if (!mapping_) invalid(site_, "a format with '%(name)' needs a mapping");
            std::size_t depth = 1;
            const std::size_t start = ++at;
            while (at < format_.size() && depth > 0) {
                if (format_[at] == '(') ++depth;
                else if (format_[at] == ')') --depth;
                ++at;
            }
            if (depth > 0) invalid(site_, "a '%(name)' in the format is not closed");
            const std::string key(format_.substr(start, at - 1 - start));
            if (arguments_.front().is_undefined()) undefined_error(site_, arguments_.front());
            if (named_) {
                site_.charge_text(key.size() * named_->size());
                auto member =
                    std::find_if(named_->begin(), named_->end(), [&](const auto& entry) { return entry.first == key; });
                if (member == named_->end())
                    invalid(site_, fmt::format("the format's mapping has no key '{}'", excerpt(key)));
                keyed = member->second;
            } else {
                const Json& mapping = arguments_.front().json();
                if (mapping.is_object()) site_.charge_lookup(key.size(), mapping.size());
                const auto found = mapping.is_object() ? mapping.find(key) : mapping.end();
                if (!mapping.is_object() || found == mapping.end())
                    invalid(site_, fmt::format("the format's mapping has no key '{}'", excerpt(key)));
                keyed = arguments_.front().child(*found);
            }
            as_tuple_ = false;
            next_ = -2;
        }
        Spec spec;
        for (; at < format_.size(); ++at) {
            const char flag = format_[at];
            if (flag == '-') spec.left = true;
            else if (flag == '+') spec.sign = true;
            else if (flag == ' ') spec.space = true;
            else if (flag == '#') spec.alternate = true;
            else if (flag == '0') spec.zero = true;
            else break;
        }
        bool star_used = false;
        if (at < format_.size() && format_[at] == '*') {
            ++at;
            star_used = true;
            if (markup_) invalid(site_, "a format marked safe cannot use '*'");
            std::int64_t width = star_argument();
            if (width < 0) {
                spec.left = true;
                width = -width;
            }
            spec.width = bounded(width, site_);
        } else if (at < format_.size() && format_[at] >= '0' && format_[at] <= '9') {
            spec.width = digits(at);
        }
        if (at < format_.size() && format_[at] == '.') {
            ++at;
            if (at < format_.size() && format_[at] == '*') {
                ++at;
                star_used = true;
                if (markup_) invalid(site_, "a format marked safe cannot use '*'");
                spec.precision = bounded(star_argument(), site_);
            } else {
                spec.precision = digits(at);
            }
        }
        while (at < format_.size() && (format_[at] == 'h' || format_[at] == 'l' || format_[at] == 'L')) ++at;
        if (at >= format_.size()) invalid(site_, "the format ends in the middle of a '%' conversion");
        spec.conversion = format_[at++];
        // Only "%%" is a percent sign: with anything between, Python takes
        // an argument first and then refuses the conversion.
        if (spec.conversion == '%' && at == spec_start + 1) return "%";
        if (spec.conversion == '%') {
            if (!keyed) next_argument();
            invalid(site_, "unsupported format character '%'");
        }
        // A safe format wraps each argument to escape it, and the wrapper is
        // no integer to take a width from, a character code or a hex digit.
        if (markup_ && (star_used || spec.conversion == 'c' || spec.conversion == 'x' || spec.conversion == 'X' ||
                        spec.conversion == 'o'))
            invalid(site_, fmt::format("a format marked safe cannot use '*' or '%{}'", spec.conversion));
        const Value& argument = keyed ? *keyed : next_argument();
        return convert(argument, spec);
    }

    std::string escaped(std::string text) const {
        if (!markup_) return text;
        std::string out;
        append_within(out, text, true, site_);
        return out;
    }

    std::string convert(const Value& argument, const Spec& spec) {
        switch (spec.conversion) {
            case 's':
            case 'r':
            case 'a': {
                // repr() of an undefined value is the word, where str() fails.
                if (spec.conversion != 's' && argument.is_undefined()) return padded(escaped("Undefined"), spec, site_);
                // str() of Jinja's lenient undefined is empty.
                if (argument.is_lenient_undefined()) return padded("", spec, site_);
                const Json& json = representable(argument, site_);
                std::string text = spec.conversion == 's' ? printed_within(json, site_) : repr_of(json, site_);
                if (spec.conversion == 'a') text = ascii_only(text);
                if (spec.conversion == 's' && argument.is_markup()) {
                    // Already safe: inserted as it is.
                } else {
                    text = escaped(std::move(text));
                }
                if (spec.precision) text = first_code_points(text, *spec.precision);
                return padded(std::move(text), spec, site_);
            }
            case 'd':
            case 'i':
            case 'u': return integer(whole_number(argument, spec.conversion), 10, false, spec);
            case 'o':
            case 'x':
            case 'X': {
                const Json& json = representable(argument, site_);
                if (!is_integral(json))
                    invalid(site_, fmt::format("'%{}' needs an integer, not {}", spec.conversion, type_name(json)));
                return integer(wide_integer(json), spec.conversion == 'o' ? 8 : 16, spec.conversion == 'X', spec);
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': return floating(argument, spec);
            case 'c': return padded(character(argument), spec, site_);
            default:
                invalid(site_, fmt::format("unsupported format character '{}'", printable_character(spec.conversion)));
        }
    }

    static std::string printable_character(char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
    }

    static std::string first_code_points(std::string_view text, std::size_t count) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count && at < text.size(); ++i) at += code_point_length(text, at);
        return std::string(text.substr(0, at));
    }

    static std::string ascii_only(std::string_view text) {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            const char32_t c = unicode::next_code_point(text, at);
            if (c < 0x80) out += static_cast<char>(c);
            else if (c < 0x100) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
            else if (c < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
        return out;
    }

    __int128 whole_number(const Value& argument, char conversion) {
        const Json& json = representable(argument, site_);
        if (is_integral(json)) return wide_integer(json);
        if (!json.is_number_float())
            invalid(site_, fmt::format("'%{}' needs a number, not {}", conversion, type_name(json)));
        const double number = json.get<double>();
        if (std::isnan(number)) invalid(site_, "cannot convert NaN to an integer");
        if (std::isinf(number)) invalid(site_, "cannot convert infinity to an integer");
        const double whole = std::trunc(number);
        if (std::fabs(whole) >= 18446744073709551616.0)
            invalid(site_, fmt::format("{} is beyond the integers a value can hold", float_text(number)));
        return static_cast<__int128>(whole);
    }

    std::string integer(__int128 number, int base, bool upper, const Spec& spec) {
        const bool negative = number < 0;
        unsigned __int128 magnitude =
            negative ? static_cast<unsigned __int128>(-number) : static_cast<unsigned __int128>(number);
        std::string digits_text;
        do {
            const auto digit = static_cast<int>(magnitude % static_cast<unsigned>(base));
            digits_text += static_cast<char>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
            magnitude /= static_cast<unsigned>(base);
        } while (magnitude > 0);
        std::reverse(digits_text.begin(), digits_text.end());
        if (spec.precision && *spec.precision > digits_text.size()) {
            check_size(*spec.precision, site_);
            digits_text.insert(0, *spec.precision - digits_text.size(), '0');
        }
        std::string prefix = negative ? "-" : spec.sign ? "+" : spec.space ? " " : "";
        if (spec.alternate && base == 8) prefix += "0o";
        if (spec.alternate && base == 16) prefix += upper ? "0X" : "0x";
        if (spec.zero && !spec.left && spec.width && prefix.size() + digits_text.size() < *spec.width) {
            check_size(*spec.width, site_);
            digits_text.insert(0, *spec.width - prefix.size() - digits_text.size(), '0');
        }
        return padded(prefix + digits_text, spec, site_);
    }

    std::string floating(const Value& argument, const Spec& spec) {
        const Json& json = representable(argument, site_);
        if (!is_numeric(json))
            invalid(site_, fmt::format("'%{}' needs a number, not {}", spec.conversion, type_name(json)));
        double number = json.is_boolean() ? (json.get<bool>() ? 1.0 : 0.0) : json.get<double>();
        // Python writes every NaN without a sign of its own.
        if (std::isnan(number)) number = std::fabs(number);
        const std::size_t precision = spec.precision.value_or(6);
        check_size(precision, site_);
        std::string format = "%";
        if (spec.sign) format += '+';
        else if (spec.space) format += ' ';
        if (spec.alternate) format += '#';
        format += ".*";
        format += spec.conversion;
        // The C library writes a double's exact digits however many are
        // asked for, where fmt stops after 767 of them. A double's exact
        // expansion has at most 1074 places after the point and 767
        // significant digits, so past those every digit is a zero, added
        // here: the C library holds four bytes a digit while it writes.
        constexpr std::size_t exact_places = 1100;
        const std::size_t asked = std::min(precision, exact_places);
        // Beyond the places: a sign, 309 whole digits, the point and an
        // exponent.
        std::string text(asked + 320, '\0');
        const int length = [&] {
            const ClassicNumbers classic;
            return std::snprintf(text.data(), text.size(), format.c_str(), static_cast<int>(asked), number);
        }();
        text.resize(static_cast<std::size_t>(std::max(length, 0)));
        // %g drops trailing zeros unless '#' keeps them; infinity and NaN
        // have no digits.
        const bool keeps_zeros = (spec.conversion != 'g' && spec.conversion != 'G') || spec.alternate;
        if (precision > asked && keeps_zeros && std::isfinite(number)) {
            check_size(text.size() + (precision - asked), site_);
            const std::size_t exponent = text.find_first_of("eE");
            text.insert(exponent == std::string::npos ? text.size() : exponent, precision - asked, '0');
        }
        if (!spec.width || text.size() >= *spec.width) return text;
        check_size(*spec.width, site_);
        // Python fills with zeros after the sign, infinity and NaN too.
        if (!spec.zero || spec.left) return padded(std::move(text), spec, site_);
        const std::size_t digits_at = text[0] == '-' || text[0] == '+' || text[0] == ' ' ? 1 : 0;
        text.insert(digits_at, *spec.width - text.size(), '0');
        return text;
    }

    std::string character(const Value& argument) {
        const Json& json = representable(argument, site_);
        if (json.is_string()) {
            const std::string& text = json.get_ref<const std::string&>();
            if (code_point_count(text) != 1) invalid(site_, "'%c' needs a number or a single character");
            return escaped(text);
        }
        if (!is_integral(json)) invalid(site_, "'%c' needs a number or a single character");
        const __int128 code = wide_integer(json);
        if (code < 0 || code > 0x10ffff) invalid(site_, "'%c' needs a code point below 0x110000");
        std::string out;
        base::append_utf8(out, static_cast<char32_t>(code));
        return escaped(std::move(out));
    }

    std::string_view format_;
    bool markup_;
    std::vector<Value> arguments_;
    bool as_tuple_;
    bool mapping_ = false;
    std::optional<std::vector<std::pair<std::string, Value>>> named_;
    std::int64_t next_ = 0;  // the next positional argument; -2 and -1 for a single one not yet and already used
    const CallSite& site_;
};

}  // namespace

std::size_t html_escaped_size(std::string_view text) {
    std::size_t size = text.size();
    for (char c : text) size += c == '&' || c == '\'' || c == '"' ? 4 : c == '<' || c == '>' ? 3 : 0;
    return size;
}

std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(html_escaped_size(text));
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string python_repr(const Value& value, const CallSite& site) {
    const Json& json = representable(value, site);
    if (value.is_markup()) {
        std::string out = "Markup(";
        append_string_repr(out, json.get_ref<const std::string&>(), site.max_bytes());
        check_size(out.size() + 1, site);
        site.charge_made(out.size());
        return out + ")";
    }
    return repr_of(json, site);
}

std::string python_str(const Value& value, const CallSite& site) {
    const Json& json = representable(value, site);
    if (json.is_string()) {
        site.charge_made(json.get_ref<const std::string&>().size());
        return json.get<std::string>();
    }
    return repr_of(json, site);
}

std::string pretty_format(const Value& value, const CallSite& site) {
    if (value.is_markup()) return python_repr(value, site);
    return PrettyPrinter(site).run(representable(value, site));
}

Value percent_format(const Value& format, std::vector<Value> arguments, bool as_tuple, const CallSite& site) {
    return Formatter(format, std::move(arguments), as_tuple, site).run();
}

Value percent_format(const Value& format, std::vector<std::pair<std::string, Value>> named, const CallSite& site) {
    return Formatter(format, std::move(named), site).run();
}

}  // namespace installer_commons::platform::templating::detail

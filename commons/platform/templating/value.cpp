#include "commons/platform/templating/value.h"

#include "commons/base/utf8.h"

#include <fmt/core.h>

#include <iterator>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>

namespace installer_commons::platform::templating::detail {

namespace {

// A namespace set to a namespace holding the one before, a cycler or joiner
// of the last, a macro defined beside the last: objects hold values that
// hold objects, and a template can chain a million of them within its
// budget. Releasing the last value of such a chain from inside the release
// of the one before would take a few frames a link, until the stack ran
// out; so the first value released on a thread releases its object and then
// every object whose last value went meanwhile, one after another, while
// those wait in a list. Both are plain values (nothing to destroy when the
// thread ends, when static values may still be released).
constinit thread_local bool releasing = false;
constinit thread_local Object* waiting = nullptr;

}  // namespace

Value::~Value() {
    // An object others still hold is not released here; across threads
    // only the engine's global functions are shared, and those are never
    // released by a rendering.
    if (object_ == nullptr || object_.use_count() != 1) return;
    Object& object = *object_;
    if (releasing) {
        object.next_waiting_ = waiting;
        object.held_while_waiting_ = std::move(object_);
        waiting = &object;
        return;
    }
    releasing = true;
    object_.reset();
    while (waiting != nullptr) {
        Object* next = waiting;
        waiting = next->next_waiting_;
        std::shared_ptr<Object> last = std::move(next->held_while_waiting_);
    }
    releasing = false;
}

Value Value::undefined(std::string reason) {
    Value value;
    value.reason_ = std::move(reason);
    return value;
}

Value Value::lenient_undefined(std::string reason) {
    Value value = undefined(std::move(reason));
    value.lenient_ = true;
    return value;
}

Value Value::of(Json json) {
    Value value;
    value.kind_ = Kind::json;
    // A scalar's extent is its own; a container's is found when it matters.
    if (!json.is_array() && !json.is_object()) {
        value.extent_ = Extent{0, own_weight(json)};
        value.extent_known_ = true;
    }
    value.data_ = std::make_shared<const Json>(std::move(json));
    return value;
}

Value Value::of(Json json, Extent extent) {
    Value value = of(std::move(json));
    value.extent_ = extent;
    value.extent_known_ = true;
    return value;
}

Value Value::markup(std::string text) {
    Value value = of(Json(std::move(text)));
    value.markup_ = true;
    return value;
}

Value Value::view(const Json& json) {
    Value value;
    value.kind_ = Kind::json;
    // An aliasing pointer with no owner: the context outlives the rendering.
    value.data_ = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &json);
    return value;
}

Value Value::object(std::shared_ptr<Object> object) {
    Value value;
    value.kind_ = Kind::object;
    value.object_ = std::move(object);
    return value;
}

Value Value::child(const Json& inner) const {
    Value value;
    value.kind_ = Kind::json;
    value.data_ = std::shared_ptr<const Json>(data_, &inner);
    if (!inner.is_array() && !inner.is_object()) {
        value.extent_ = Extent{0, own_weight(inner)};
        value.extent_known_ = true;
    }
    if (shape_ == Shape::groups) value.shape_ = Shape::group;
    return value;
}

Value Value::with_markup(bool markup) const {
    Value value = *this;
    value.markup_ = markup && kind_ == Kind::json && data_->is_string();
    return value;
}

Value Value::with_shape(Shape shape) const {
    Value value = *this;
    value.shape_ = shape;
    return value;
}

std::optional<Value> Object::attribute(std::string_view) const { return std::nullopt; }

std::string_view type_name(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: return "none";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "mapping";
        default: return "binary";
    }
}

std::string type_name(const Value& value) {
    if (value.is_undefined()) return "undefined";
    if (value.is_object()) {
        std::string phrase = value.object().kind_phrase();
        return phrase.substr(phrase.find(' ') + 1);
    }
    return std::string(type_name(value.json()));
}

std::string kind_phrase(const Json& json) {
    std::string_view type = type_name(json);
    if (json.is_null()) return std::string(type);
    return (json.is_number_integer() ? "an " : "a ") + std::string(type);
}

std::string kind_phrase(const Value& value) {
    if (value.is_undefined()) return "undefined";
    if (value.is_object()) return value.object().kind_phrase();
    return kind_phrase(value.json());
}

bool is_number(const Json& json) { return json.is_number(); }
bool is_numeric(const Json& json) { return json.is_number() || json.is_boolean(); }
bool is_integral(const Json& json) { return json.is_number_integer() || json.is_boolean(); }

// Python's repr of a float: the shortest text that reads back as the same
// number, with a ".0" on whole numbers and "nan" for every NaN.
std::string float_text(double number) {
    if (std::isnan(number)) return "nan";
    std::string text = fmt::format("{}", number);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

namespace {

void append_json_string(std::string& out, std::string_view text, std::size_t limit) {
    out += '"';
    for (std::size_t at = 0; at < text.size() && out.size() <= limit;) {
        const std::optional<char32_t> decoded = base::decode_utf8(text, at);
        const char32_t c = decoded.value_or(U'\uFFFD');
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            // Escaped so that the text is safe inside HTML and in single-quoted attributes.
            case '<':
            case '>':
            case '&':
            case '\'': out += fmt::format("\\u{:04x}", static_cast<unsigned>(c)); continue;
            default: break;
        }
        // Everything outside the printable ASCII range, DEL included.
        if (c < 0x20 || (c > 0x7e && c < 0x10000)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void append_json(std::string& out, const Json& json, const std::optional<JsonIndent>& indent, std::size_t level,
                 std::size_t limit) {
    const auto newline = [&](std::size_t depth) {
        out += '\n';
        // An indent of any size is taken: no more is written than passes
        // the limit by a byte, and the loops below stop there.
        const std::string& unit = indent->unit;
        std::size_t width = 0;
        const std::size_t room = out.size() > limit ? 0 : std::min(limit - out.size(), SIZE_MAX - 1) + 1;
        if (__builtin_mul_overflow(indent->repeat, depth, &width) ||
            __builtin_mul_overflow(width, unit.size(), &width) || width > room)
            width = room;
        if (unit.size() == 1) {
            out.append(width, unit.front());
            return;
        }
        for (std::size_t written = 0; written < width; written += unit.size())
            out.append(unit, 0, std::min(unit.size(), width - written));
    };
    switch (json.type()) {
        case Json::value_t::number_float: {
            const double number = json.get<double>();
            if (std::isnan(number)) out += "NaN";
            else if (std::isinf(number)) out += number > 0 ? "Infinity" : "-Infinity";
            else append_printed(out, json);
            return;
        }
        case Json::value_t::string: append_json_string(out, json.get_ref<const std::string&>(), limit); return;
        case Json::value_t::array:
        case Json::value_t::object: {
            const bool object = json.is_object();
            if (json.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out += object ? '{' : '[';
            bool first = true;
            for (auto it = json.begin(); it != json.end() && out.size() <= limit; ++it) {
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) newline(level + 1);
                if (object) {
                    append_json_string(out, it.key(), limit);
                    out += ": ";
                }
                append_json(out, *it, indent, level + 1, limit);
            }
            if (indent) newline(level);
            out += object ? '}' : ']';
            return;
        }
        default: append_printed(out, json); return;
    }
}

}  // namespace

// JSON as Jinja's tojson writes it: keys in order, ", " and ": " between
// items (one item a line with an indent), every character outside ASCII and
// the four HTML-special characters as \u escapes.
std::string html_safe_json(const Json& json, const std::optional<JsonIndent>& indent, std::size_t limit) {
    std::string out;
    append_json(out, json, indent, 0, limit);
    return out;
}

void append_printed(std::string& out, const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += json.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer:
            fmt::format_to(std::back_inserter(out), "{}", json.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            fmt::format_to(std::back_inserter(out), "{}", json.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: out += float_text(json.get<double>()); return;
        case Json::value_t::string: out += json.get_ref<const std::string&>(); return;
        default: out += json.dump(-1, ' ', false, Json::error_handler_t::replace); return;
    }
}

std::string printed(const Json& json) {
    std::string out;
    append_printed(out, json);
    return out;
}

bool truthy(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return json.get<bool>();
        case Json::value_t::number_integer: return json.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return json.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return json.get<double>() != 0.0;
        case Json::value_t::string: return !json.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !json.empty();
        default: return true;
    }
}

bool truthy(const Value& value) {
    if (value.is_undefined()) return false;
    if (value.is_object()) return true;
    return truthy(value.json());
}

__int128 wide_integer(const Json& json) {
    if (json.is_boolean()) return json.get<bool>() ? 1 : 0;
    return json.is_number_unsigned() ? static_cast<__int128>(json.get<std::uint64_t>())
                                     : static_cast<__int128>(json.get<std::int64_t>());
}

namespace {

// Numbers compare exactly, as Python compares them: integers even past 2^53,
// and an integer against a float by value, not after rounding the integer to
// a float (9007199254740993 is not 9007199254740992.0). NaN is unordered.
std::partial_ordering compare_numbers(const Json& left, const Json& right) {
    // An integer (within ±2^64) against a double.
    auto integer_against = [](__int128 integer, double number) -> std::partial_ordering {
        if (std::isnan(number)) return std::partial_ordering::unordered;
        constexpr double bound = 18446744073709551616.0;  // 2^64, beyond every integer we hold
        if (number >= bound) return std::partial_ordering::less;
        if (number <= -bound) return std::partial_ordering::greater;
        const double whole = std::trunc(number);
        const auto whole_integer = static_cast<__int128>(whole);
        if (integer != whole_integer)
            return integer < whole_integer ? std::partial_ordering::less : std::partial_ordering::greater;
        if (number > whole) return std::partial_ordering::less;
        if (number < whole) return std::partial_ordering::greater;
        return std::partial_ordering::equivalent;
    };
    if (is_integral(left) && is_integral(right)) return wide_integer(left) <=> wide_integer(right);
    if (is_integral(left)) return integer_against(wide_integer(left), right.get<double>());
    if (is_integral(right)) return 0 <=> integer_against(wide_integer(right), left.get<double>());
    return left.get<double>() <=> right.get<double>();
}

}  // namespace

bool equal(const Json& left, const Json& right, Reading& reading) {
    ++reading.items;
    if (is_numeric(left) && is_numeric(right)) return compare_numbers(left, right) == 0;
    if (left.type() != right.type()) return false;
    if (left.is_array()) {
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!equal(left[i], right[i], reading)) return false;
        }
        return true;
    }
    if (left.is_object()) {
        if (left.size() != right.size()) return false;
        for (auto it = left.begin(); it != left.end(); ++it) {
            auto other = right.find(it.key());
            reading.bytes += it.key().size();
            if (other == right.end() || !equal(*it, *other, reading)) return false;
        }
        return true;
    }
    if (left.is_string()) {
        const std::string& text = left.get_ref<const std::string&>();
        if (text.size() == right.get_ref<const std::string&>().size()) reading.bytes += text.size();
        return text == right.get_ref<const std::string&>();
    }
    return left == right;
}

bool equal(const Value& left, const Value& right, Reading& reading) {
    if (left.is_lenient_undefined() || right.is_lenient_undefined())
        return left.is_lenient_undefined() && right.is_lenient_undefined();
    if (left.is_object() || right.is_object()) return left.object_pointer() == right.object_pointer();
    return equal(left.json(), right.json(), reading);
}

namespace {

// How two values compare as Python's == and then < see them: equal, ordered
// (less, greater, or unordered as NaN is), or unequal without an order.
enum class Comparison : std::uint8_t { equal, less, greater, unordered, unequal };

Comparison comparison_of(std::partial_ordering ordering) {
    if (ordering == 0) return Comparison::equal;
    if (ordering < 0) return Comparison::less;
    if (ordering > 0) return Comparison::greater;
    return Comparison::unordered;
}

// Python compares lists by their first items that are not ==, with <: done
// here in the same pass, so nested lists are gone through once rather than
// once for == and again for < at every level.
Comparison compare_json(const Json& left, const Json& right, Reading& reading) {
    if (is_numeric(left) && is_numeric(right)) {
        ++reading.items;
        return comparison_of(compare_numbers(left, right));
    }
    if (left.is_string() && right.is_string()) {
        ++reading.items;
        const std::string& one = left.get_ref<const std::string&>();
        const std::string& other = right.get_ref<const std::string&>();
        reading.bytes += std::min(one.size(), other.size());
        return comparison_of(one.compare(other) <=> 0);
    }
    if (left.is_array() && right.is_array()) {
        ++reading.items;
        for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
            const Comparison item = compare_json(left[i], right[i], reading);
            if (item != Comparison::equal) return item;
        }
        return comparison_of(left.size() <=> right.size());
    }
    return equal(left, right, reading) ? Comparison::equal : Comparison::unequal;
}

}  // namespace

std::optional<std::partial_ordering> order(const Json& left, const Json& right, Reading& reading) {
    // Python's < orders numbers, texts and lists only. Items inside two
    // lists are passed over when equal, whatever their kind, so
    // [none] < [none] is false, but none < none is no comparison at all.
    const bool orderable = (is_numeric(left) && is_numeric(right)) || (left.is_string() && right.is_string()) ||
                           (left.is_array() && right.is_array());
    if (!orderable) {
        ++reading.items;
        return std::nullopt;
    }
    switch (compare_json(left, right, reading)) {
        case Comparison::equal: return std::partial_ordering::equivalent;
        case Comparison::less: return std::partial_ordering::less;
        case Comparison::greater: return std::partial_ordering::greater;
        case Comparison::unordered: return std::partial_ordering::unordered;
        case Comparison::unequal: return std::nullopt;
    }
    return std::nullopt;
}

std::uint64_t own_weight(const Json& json) {
    return json.is_string() ? 1 + json.get_ref<const std::string&>().size() / 64 : 1;
}

Extent measure(const Json& json, std::uint32_t limit) {
    Extent extent{0, own_weight(json)};
    if (!json.is_array() && !json.is_object()) return extent;
    if (limit == 0) return Extent{1, extent.weight + json.size()};
    for (auto it = json.begin(); it != json.end(); ++it) {
        const Extent inner = measure(*it, limit - 1);
        extent.depth = std::max(extent.depth, inner.depth);
        extent.weight += inner.weight;
        // A mapping's keys are text it holds as well.
        if (json.is_object()) extent.weight += it.key().size() / 64;
    }
    ++extent.depth;
    return extent;
}

std::size_t code_point_length(std::string_view text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xe  ? 3
                         : (lead >> 3) == 0x1e ? 4
                                               : 1;
    if (at + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 1;
    }
    return length;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        // Runs of ASCII, as most texts are, are counted eight bytes at a time.
        std::uint64_t bytes = 0;
        while (at + 8 <= text.size() && (std::memcpy(&bytes, text.data() + at, 8), (bytes & 0x8080808080808080) == 0)) {
            at += 8;
            count += 8;
        }
        if (at == text.size()) break;
        at += code_point_length(text, at);
    }
    return count;
}

std::optional<std::size_t> item_count(const Value& value) {
    if (value.is_lenient_undefined()) return 0;
    if (!value.is_json()) return std::nullopt;
    const Json& json = value.json();
    if (json.is_array() || json.is_object()) return json.size();
    if (json.is_string()) return code_point_count(json.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::vector<Value>> iteration_items(const Value& value) {
    std::vector<Value> items;
    if (value.is_lenient_undefined()) return items;
    if (value.is_object()) {
        if (!value.object().is_iterable()) return std::nullopt;
        return value.object().take_items();
    }
    const Json& json = value.json();
    if (json.is_array()) {
        items.reserve(json.size());
        for (const Json& element : json) items.push_back(value.child(element));
    } else if (json.is_object()) {
        items.reserve(json.size());
        for (auto it = json.begin(); it != json.end(); ++it) items.push_back(Value::of(it.key()));
    } else if (json.is_string()) {
        std::string_view text = json.get_ref<const std::string&>();
        items.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) {
            std::size_t length = code_point_length(text, at);
            items.push_back(Value::of(std::string(text.substr(at, length))));
            at += length;
        }
    } else {
        return std::nullopt;
    }
    return items;
}

}  // namespace installer_commons::platform::templating::detail

#include "commons/platform/templating/value.h"

#include <fmt/core.h>

#include <cmath>

namespace installer_commons::platform::templating::detail {

Value Value::undefined(std::string reason) {
    Value value;
    value.reason_ = std::move(reason);
    return value;
}

Value Value::of(Json json) {
    Value value;
    value.data_ = std::make_shared<const Json>(std::move(json));
    return value;
}

Value Value::view(const Json& json) {
    Value value;
    // An aliasing pointer with no owner: the context outlives the rendering.
    value.data_ = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &json);
    return value;
}

Value Value::range_function() {
    Value value;
    value.function_ = true;
    return value;
}

Value Value::child(const Json& inner) const {
    Value value;
    value.data_ = std::shared_ptr<const Json>(data_, &inner);
    return value;
}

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

std::string kind_phrase(const Json& json) {
    std::string_view type = type_name(json);
    if (json.is_null()) return std::string(type);
    return (json.is_number_integer() ? "an " : "a ") + std::string(type);
}

bool is_number(const Json& json) { return json.is_number(); }

namespace {

std::string float_text(double number) {
    std::string text = fmt::format("{}", number);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

void append_printed(std::string& out, const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += json.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += fmt::format("{}", json.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += fmt::format("{}", json.get<std::uint64_t>()); return;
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

namespace {

bool is_integral(const Json& json) { return json.is_number_integer(); }

// Integers compare exactly, even past 2^53; a float against an integer
// compares as floats.
int compare_numbers(const Json& left, const Json& right) {
    if (is_integral(left) && is_integral(right)) {
        auto wide = [](const Json& j) -> __int128 {
            return j.is_number_unsigned() ? static_cast<__int128>(j.get<std::uint64_t>())
                                          : static_cast<__int128>(j.get<std::int64_t>());
        };
        __int128 a = wide(left), b = wide(right);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    double a = left.get<double>(), b = right.get<double>();
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

bool equal(const Json& left, const Json& right) {
    if (is_number(left) && is_number(right)) {
        if (left.is_number_float() && std::isnan(left.get<double>())) return false;
        if (right.is_number_float() && std::isnan(right.get<double>())) return false;
        return compare_numbers(left, right) == 0;
    }
    if (left.type() != right.type()) return false;
    if (left.is_array()) {
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!equal(left[i], right[i])) return false;
        }
        return true;
    }
    if (left.is_object()) {
        if (left.size() != right.size()) return false;
        for (auto it = left.begin(); it != left.end(); ++it) {
            auto other = right.find(it.key());
            if (other == right.end() || !equal(*it, *other)) return false;
        }
        return true;
    }
    return left == right;
}

std::optional<int> order(const Json& left, const Json& right) {
    if (is_number(left) && is_number(right)) {
        if (left.is_number_float() && std::isnan(left.get<double>())) return std::nullopt;
        if (right.is_number_float() && std::isnan(right.get<double>())) return std::nullopt;
        return compare_numbers(left, right);
    }
    if (left.is_string() && right.is_string()) {
        int c = left.get_ref<const std::string&>().compare(right.get_ref<const std::string&>());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (left.is_array() && right.is_array()) {
        for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
            if (equal(left[i], right[i])) continue;
            return order(left[i], right[i]);
        }
        return left.size() < right.size() ? -1 : left.size() > right.size() ? 1 : 0;
    }
    return std::nullopt;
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
    for (std::size_t at = 0; at < text.size(); at += code_point_length(text, at)) ++count;
    return count;
}

std::optional<std::vector<Value>> iteration_items(const Value& value) {
    const Json& json = value.json();
    std::vector<Value> items;
    if (json.is_array()) {
        items.reserve(json.size());
        for (const Json& element : json) items.push_back(value.child(element));
    } else if (json.is_object()) {
        for (auto it = json.begin(); it != json.end(); ++it) items.push_back(Value::of(it.key()));
    } else if (json.is_string()) {
        std::string_view text = json.get_ref<const std::string&>();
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

/*
 * Converts nlohmann JSON trees into the language's values and back, each direction by one
 * recursive walk over the tree. Both walks are handed a remaining depth, lowered by one per level,
 * and a counter passed by reference, so nesting is bounded per path while the number of values is
 * bounded over the whole conversion. The walk towards JSON also draws on a byte budget, charged
 * before the piece it pays for is built. The two exported functions set up these counters and
 * start the walk. The first failure passes up through the levels unchanged, and what was built so
 * far is dropped.
 */
#include "commons/platform/cel/json.h"

#include "commons/platform/cel/time.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace installer_commons::platform::cel {
namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet. For "he"
// the bits are 0x686500, the indexes 26, 6 and 20, and with one pad character the text is "aGU=".
// The casts to unsigned char matter: a negative char would spread its sign bits over the
// neighbouring bytes.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact output length: five bytes give (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size, since size - 2 would wrap around for input shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // The loop leaves none, one or two bytes. None adds nothing here, so empty input gives empty
    // text.
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::unexpected<CelError> too_many_values(std::string_view what, std::size_t max_values) {
    return error(CelErrorKind::limit_exceeded, fmt::format("{} holds more than {} values", what, max_values));
}

// `left` counts down over the whole walk, while `max` keeps the starting bound for the error
// message.
struct JsonCount {
    std::size_t max;
    std::size_t left;
};

// Each call pays for one value before looking at its type, so containers count as well as their
// elements. A scalar needs a depth of 1, and [[1]] needs 3.
std::expected<Value, CelError> from_json(const nlohmann::json& json, std::size_t depth_left, JsonCount& values) {
    if (depth_left == 0) return error(CelErrorKind::limit_exceeded, "JSON value nested too deeply");
    if (values.left == 0) return too_many_values("JSON value", values.max);
    --values.left;
    switch (json.type()) {
        case nlohmann::json::value_t::null: return Value::null();
        case nlohmann::json::value_t::boolean: return Value::boolean(json.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return Value::uint64(json.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: {
            // The library may hold a number of 0 or more in its signed type, for instance one
            // built in code. Folding it into uint makes 7 the same kind however it was built.
            const auto i = json.get<std::int64_t>();
            if (i >= 0) return Value::uint64(static_cast<std::uint64_t>(i));
            return Value::int64(i);
        }
        case nlohmann::json::value_t::number_float: return Value::double_(json.get<double>());
        case nlohmann::json::value_t::string: return Value::string(json.get_ref<const std::string&>());
        case nlohmann::json::value_t::binary: {
            const auto& binary = json.get_binary();
            return Value::bytes(std::string(binary.begin(), binary.end()));
        }
        case nlohmann::json::value_t::array: {
            List elements;
            elements.reserve(json.size());
            for (const auto& element : json) {
                auto v = from_json(element, depth_left - 1, values);
                if (!v) return v;
                elements.push_back(std::move(*v));
            }
            return Value::list(std::move(elements));
        }
        case nlohmann::json::value_t::object: {
            Map entries;
            for (const auto& [key, element] : json.items()) {
                auto v = from_json(element, depth_left - 1, values);
                if (!v) return v;
                entries.emplace(Value::string(key), std::move(*v));
            }
            return Value::map(std::move(entries));
        }
        case nlohmann::json::value_t::discarded: break;
    }
    // The library yields a discarded value for a failed parse when exceptions are turned off.
    return error(CelErrorKind::not_convertible, "a discarded JSON value has no value form");
}

// The default branch reads a string, so a map key has to be a bool, an int, a uint or a string.
std::string key_text(const Value& key) {
    switch (key.kind()) {
        case ValueKind::boolean: return key.as_bool() ? "true" : "false";
        case ValueKind::int64: return fmt::format("{}", key.as_int());
        case ValueKind::uint64: return fmt::format("{}", key.as_uint());
        default: return key.as_string();
    }
}

// What the JSON form holds in memory, about as the library lays it out: a
// value's slot in its array or object (with room the array grows into), a
// text's heap block beside its bytes, an array's or object's own block, and
// an object member's tree node and key.
constexpr std::size_t json_value_bytes = 32;
constexpr std::size_t json_text_bytes = 48;
constexpr std::size_t json_container_bytes = 48;
constexpr std::size_t json_member_bytes = 64;

// Shared by reference across the whole walk, so siblings draw on the same remainder.
struct JsonBudget {
    std::size_t bytes_left;
    JsonCount values;
    bool spend(std::size_t bytes) {
        // Compared before subtracting, because the unsigned remainder would wrap around to a huge
        // budget. A refused charge leaves the remainder as it was.
        if (bytes > bytes_left) return false;
        bytes_left -= bytes;
        return true;
    }
};

// Charges a value first and builds it second, so a text that does not fit is refused before it is
// copied. The five-character string "hello" costs 32 + 48 + 5 = 85 bytes.
std::expected<nlohmann::json, CelError> to_json(const Value& value, std::size_t depth_left, JsonBudget& budget) {
    if (depth_left == 0) return error(CelErrorKind::limit_exceeded, "value nested too deeply for JSON");
    if (budget.values.left == 0) return too_many_values("value", budget.values.max);
    --budget.values.left;
    std::size_t size = json_value_bytes;
    switch (value.kind()) {
        case ValueKind::string: size += json_text_bytes + value.as_string().size(); break;
        // An upper bound on the Base64 length: 5 bytes are charged 8 and take 8, 3 bytes are
        // charged 8 and take 4.
        case ValueKind::bytes: size += json_text_bytes + value.as_bytes().size() / 3 * 4 + 4; break;
        case ValueKind::timestamp: size += json_text_bytes + 32; break;
        // The container's own block alone; elements and members are charged as the walk reaches
        // them.
        case ValueKind::list:
        case ValueKind::map: size += json_container_bytes; break;
        default: break;
    }
    if (!budget.spend(size)) return error(CelErrorKind::limit_exceeded, "value too large for JSON");
    switch (value.kind()) {
        case ValueKind::null: return nullptr;
        case ValueKind::boolean: return value.as_bool();
        case ValueKind::int64: return value.as_int();
        case ValueKind::uint64: return value.as_uint();
        case ValueKind::double_: {
            const double d = value.as_double();
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        case ValueKind::string: return value.as_string();
        case ValueKind::bytes: return base64(value.as_bytes());
        case ValueKind::timestamp: return format_timestamp(value.as_timestamp());
        case ValueKind::duration: {
            const Duration d = value.as_duration();
            // 1.5 seconds is 1 * 1000000000 + 500000000 = 1500000000. Both steps are checked:
            // 9223372036 whole seconds still fit, and one second more overflows the
            // multiplication.
            std::int64_t nanos = 0;
            if (__builtin_mul_overflow(d.seconds, std::int64_t{1'000'000'000}, &nanos) ||
                __builtin_add_overflow(nanos, std::int64_t{d.nanos}, &nanos))
                return error(CelErrorKind::not_convertible,
                             fmt::format("duration {} does not fit 64-bit nanoseconds", format_duration(d)));
            return nanos;
        }
        case ValueKind::list: {
            nlohmann::json array = nlohmann::json::array();
            for (const Value& element : value.as_list()) {
                auto converted = to_json(element, depth_left - 1, budget);
                if (!converted) return converted;
                array.push_back(std::move(*converted));
            }
            return array;
        }
        case ValueKind::map: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, element] : value.as_map()) {
                // The key text is charged before the lookup and the recursion; the member's value
                // pays for itself in the call below.
                std::string text = key_text(key);
                if (!budget.spend(json_member_bytes + text.size()))
                    return error(CelErrorKind::limit_exceeded, "value too large for JSON");
                // {1: "a", "1": "b"} is a valid map whose keys collide as
                // JSON text; silently keeping one of them would lose data.
                if (object.contains(text))
                    return error(CelErrorKind::not_convertible,
                                 fmt::format("map keys collide as the JSON key \"{}\"", detail::excerpt(text)));
                auto converted = to_json(element, depth_left - 1, budget);
                if (!converted) return converted;
                object.emplace(std::move(text), std::move(*converted));
            }
            return object;
        }
        case ValueKind::type:
            return error(CelErrorKind::not_convertible, fmt::format("type value {} has no JSON form", value.as_type()));
    }
    return error(CelErrorKind::not_convertible, "value has no JSON form");
}

}  // namespace

std::expected<Value, CelError> value_from_json(const nlohmann::json& json, std::size_t max_depth,
                                               std::size_t max_values) {
    JsonCount values{max_values, max_values};
    return from_json(json, max_depth, values);
}

std::expected<nlohmann::json, CelError> value_to_json(const Value& value, std::size_t max_depth, std::size_t max_bytes,
                                                      std::size_t* bytes_used, std::size_t max_values) {
    // The count starts with its bound and its remainder equal.
    JsonBudget budget{max_bytes, {max_values, max_values}};
    auto converted = to_json(value, max_depth, budget);
    // On failure `*bytes_used` keeps the caller's old value.
    if (converted && bytes_used != nullptr) *bytes_used = max_bytes - budget.bytes_left;
    return converted;
}

}  // namespace installer_commons::platform::cel

#pragma once
// The values a template computes with: a JSON value, shared or borrowed, or
// the undefined value with the reason it is undefined. Internal to the
// template engine.

#include <compare>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::platform::templating::detail {

using Json = nlohmann::json;

class Value {
public:
    // Undefined, with the text an error shows when the value is used.
    static Value undefined(std::string reason);
    // The value of an inline if whose condition is false and that has no
    // else part. Jinja gives it its lenient undefined even under strict
    // rules, and so does this engine: it prints as nothing, is false, has
    // length 0, iterates nothing, equals only its like, and reads as the
    // empty text in the text filters; an attribute or item of it, arithmetic
    // and ordering with it are errors.
    static Value lenient_undefined(std::string reason);
    // Owns its JSON value.
    static Value of(Json json);
    // Refers to a JSON value that outlives the rendering (the context).
    static Value view(const Json& json);
    // The global `range`, the only function there is.
    static Value range_function();

    // A value inside this one (a member or an element); keeps this value's
    // storage alive for as long as the child lives.
    Value child(const Json& inner) const;

    bool is_undefined() const { return data_ == nullptr && !function_; }
    bool is_function() const { return function_; }
    const Json& json() const { return *data_; }
    const std::string& undefined_reason() const { return reason_; }
    bool is_lenient_undefined() const { return lenient_; }

private:
    std::shared_ptr<const Json> data_;
    std::string reason_;
    bool function_ = false;
    bool lenient_ = false;
};

// The items a value yields when iterated (by a for loop or a filter), in
// order: list elements, mapping keys, or the code points of a string; none
// for the lenient undefined; nothing for any other kind.
std::optional<std::vector<Value>> iteration_items(const Value& value);

// "none", "boolean", "integer", "float", "string", "list" or "mapping".
std::string_view type_name(const Json& json);

// "none", "a string", "an integer", ... for "x is ..." in error texts.
std::string kind_phrase(const Json& json);

bool is_number(const Json& json);  // integers and floats; booleans are not numbers

// The text a value prints as: strings as they are, true/false, "null" for
// none, numbers in their shortest round-trip form (floats keep a ".0" so they
// read back as floats), lists and mappings as compact JSON.
void append_printed(std::string& out, const Json& json);
std::string printed(const Json& json);
// The tojson filter's form; indent < 0 writes everything on one line.
std::string html_safe_json(const Json& json, int indent);

bool truthy(const Json& json);
// Equality across kinds as the language sees it: 1 == 1.0, but true != 1.
bool equal(const Json& left, const Json& right);
// -1, 0 or 1; nothing when the two cannot be ordered.
std::optional<std::partial_ordering> order(const Json& left, const Json& right);

// UTF-8 helpers: the length in bytes of the code point starting at `at`
// (a stray byte counts as one), and the number of code points.
std::size_t code_point_length(std::string_view text, std::size_t at);
std::size_t code_point_count(std::string_view text);

}  // namespace installer_commons::platform::templating::detail

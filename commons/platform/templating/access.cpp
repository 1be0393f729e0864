#include "commons/platform/templating/access.h"

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filter_support.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace installer_commons::platform::templating::detail {
namespace {

using Wide = __int128;

// Values are JSON, whose mappings have text keys: a number, boolean or none
// as a key stands for its printed text ({1: 2} is {"1": 2}), which is also
// how such a mapping prints as JSON.
bool is_scalar_key(const Json& key) { return key.is_number() || key.is_boolean() || key.is_null(); }

// Looking into an undefined value is an error in Jinja, strict or not.
void refuse_undefined(const Value& base, const CallSite& site) {
    if (base.is_undefined()) undefined_error(site, base);
}

std::optional<Value> group_part(const Value& base, std::string_view name) {
    if (base.shape() != Value::Shape::group || !base.json().is_array() || base.json().size() != 2) return std::nullopt;
    if (name == "grouper") return base.child(base.json()[0]);
    if (name == "list") return base.child(base.json()[1]).with_shape(Value::Shape::plain);
    return std::nullopt;
}

Value string_code_point(const Value& base, Wide index, const CallSite& site) {
    std::string_view text = base.json().get_ref<const std::string&>();
    // Counting from the start goes only as far as the index; from the end
    // needs the count.
    if (index < 0) {
        site.charge_text(text.size());
        index += static_cast<Wide>(code_point_count(text));
        if (index < 0) return Value::undefined({});
    }
    std::size_t at = 0;
    for (Wide i = 0; i < index && at < text.size(); ++i) at += code_point_length(text, at);
    site.charge_text(at);
    if (at >= text.size()) return Value::undefined({});
    return Value::of(std::string(text.substr(at, code_point_length(text, at)))).with_markup(base.is_markup());
}

// A slice bound: an integer (or boolean), none for the default, anything
// else an error as Python's.
std::optional<Wide> slice_bound(const std::optional<Value>& bound, const CallSite& site) {
    if (!bound) return std::nullopt;
    if (bound->is_undefined()) undefined_error(site, *bound);
    if (bound->is_json()) {
        const Json& json = bound->json();
        if (json.is_null()) return std::nullopt;
        if (is_integral(json)) return wide_integer(json);
    }
    invalid(site, fmt::format("slice indices must be integers or none, not {}", type_name(*bound)));
}

}  // namespace

std::string key_text(const Json& key) {
    return key.is_string() ? fmt::format("'{}'", excerpt(key.get_ref<const std::string&>())) : excerpt(printed(key));
}

Value get_attribute(const Value& base, std::string_view name, const Subject& subject, const CallSite& site) {
    refuse_undefined(base, site);
    if (base.is_object()) {
        if (auto found = base.object().attribute(name)) return std::move(*found);
        return Value::undefined(fmt::format("{} is {} and has no attribute '{}'", subject.text(),
                                            base.object().kind_phrase(), excerpt(name)));
    }
    const Json& json = base.json();
    if (json.is_object()) {
        site.charge_lookup(name.size(), json.size());
        auto found = json.find(name);
        if (found != json.end()) return base.child(*found);
        return Value::undefined(fmt::format("{} has no attribute '{}'", subject.text(), excerpt(name)));
    }
    if (auto part = group_part(base, name)) return std::move(*part);
    if (json.is_null())
        return Value::undefined(fmt::format("{} is none, so it has no attribute '{}'", subject.text(), excerpt(name)));
    return Value::undefined(
        fmt::format("{} is {} and has no attribute '{}'", subject.text(), kind_phrase(json), excerpt(name)));
}

Value get_item(const Value& base, const Value& key_value, const Subject& subject, const CallSite& site) {
    refuse_undefined(base, site);
    if (key_value.is_undefined()) undefined_error(site, key_value);
    if (key_value.is_object())
        return Value::undefined(fmt::format("{} has no item {}", subject.text(), type_name(key_value)));
    const Json& key = key_value.json();
    if (base.is_object()) {
        return Value::undefined(
            fmt::format("{} is {} and has no item {}", subject.text(), base.object().kind_phrase(), key_text(key)));
    }
    const Json& json = base.json();
    if (json.is_object() && (key.is_string() || is_scalar_key(key))) {
        // A number, boolean or none stands for its printed text.
        const std::string printed_key = key.is_string() ? std::string() : printed(key);
        const std::string& name = key.is_string() ? key.get_ref<const std::string&>() : printed_key;
        site.charge_lookup(name.size(), json.size());
        auto found = json.find(name);
        if (found != json.end()) return base.child(*found);
    } else if (json.is_array() && is_integral(key)) {
        Wide index = wide_integer(key);
        auto size = static_cast<Wide>(json.size());
        if (index < 0) index += size;
        if (index >= 0 && index < size) {
            Value element = base.child(json[static_cast<std::size_t>(index)]);
            return base.shape() == Value::Shape::group && index == 1 ? element.with_shape(Value::Shape::plain)
                                                                     : element;
        }
    } else if (json.is_string() && is_integral(key)) {
        Value found = string_code_point(base, wide_integer(key), site);
        if (!found.is_undefined()) return found;
    } else if (key.is_string()) {
        if (auto part = group_part(base, key.get_ref<const std::string&>())) return std::move(*part);
    }
    if (json.is_null())
        return Value::undefined(fmt::format("{} is none, so it has no item {}", subject.text(), key_text(key)));
    return Value::undefined(fmt::format("{} has no item {}", subject.text(), key_text(key)));
}

namespace {

// The code points of a text by their index, with the start of every 64th
// at hand rather than of each: a table of every start would take eight
// times the text's size.
class CodePointIndex {
public:
    explicit CodePointIndex(std::string_view text) : text_(text) {
        for (std::size_t at = 0; at < text.size(); at += code_point_length(text, at), ++size_)
            if (size_ % 64 == 0) marks_.push_back(at);
    }
    std::size_t size() const { return size_; }
    // Where the code point `index` starts; the text's end for its size.
    std::size_t start(std::size_t index) const {
        if (index >= size_) return text_.size();
        std::size_t at = marks_[index / 64];
        for (std::size_t i = index % 64; i > 0; --i) at += code_point_length(text_, at);
        return at;
    }
    std::string_view operator[](std::size_t index) const {
        const std::size_t at = start(index);
        return text_.substr(at, code_point_length(text_, at));
    }

private:
    std::string_view text_;
    std::vector<std::size_t> marks_;
    std::size_t size_ = 0;
};

}  // namespace

Value get_slice(const Value& base, const std::optional<Value>& start_value, const std::optional<Value>& stop_value,
                const std::optional<Value>& step_value, const Subject& subject, const CallSite& site) {
    refuse_undefined(base, site);
    const std::optional<Wide> start_bound = slice_bound(start_value, site);
    const std::optional<Wide> stop_bound = slice_bound(stop_value, site);
    const std::optional<Wide> step_bound = slice_bound(step_value, site);
    const bool is_text = base.is_json() && base.json().is_string();
    if (!base.is_json() || (!is_text && !base.json().is_array())) {
        return Value::undefined(fmt::format("{} is {} and cannot be sliced", subject.text(), kind_phrase(base)));
    }
    const Wide step = step_bound.value_or(1);
    if (step == 0) invalid(site, "a slice step cannot be zero");
    std::optional<CodePointIndex> code_points;
    if (is_text) {
        site.charge_text(base.json().get_ref<const std::string&>().size());
        code_points.emplace(base.json().get_ref<const std::string&>());
    }
    const auto length = static_cast<Wide>(is_text ? code_points->size() : base.json().size());
    // Python's rules for bounds past either end, in either direction.
    const auto adjust = [&](std::optional<Wide> bound, Wide fallback) {
        if (!bound) return fallback;
        Wide at = *bound;
        if (at < 0) {
            at += length;
            if (at < 0) at = step < 0 ? -1 : 0;
        } else if (at >= length) {
            at = step < 0 ? length - 1 : length;
        }
        return at;
    };
    const Wide start = adjust(start_bound, step < 0 ? length - 1 : 0);
    const Wide stop = adjust(stop_bound, step < 0 ? -1 : length);
    if (is_text) {
        std::string_view text = base.json().get_ref<const std::string&>();
        std::string out;
        if (step == 1) {
            // A stretch of the text, copied whole.
            if (start < stop) {
                const std::size_t from = code_points->start(static_cast<std::size_t>(start));
                out = text.substr(from, code_points->start(static_cast<std::size_t>(stop)) - from);
                site.charge_made(out.size());
            }
            return Value::of(std::move(out)).with_markup(base.is_markup());
        }
        for (Wide at = start; step > 0 ? at < stop : at > stop; at += step) {
            out += (*code_points)[static_cast<std::size_t>(at)];
            site.charge();
        }
        return Value::of(std::move(out)).with_markup(base.is_markup());
    }
    std::vector<Value> elements;
    for (Wide at = start; step > 0 ? at < stop : at > stop; at += step) {
        elements.push_back(base.child(base.json()[static_cast<std::size_t>(at)]));
        site.charge();
    }
    return make_list(elements, site);
}

AttributePath AttributePath::parse(const Value& attribute, std::string_view filter, const CallSite& site) {
    AttributePath path;
    if (attribute.is_undefined()) undefined_error(site, attribute);
    if (attribute.is_object()) invalid(site, fmt::format("filter '{}' needs a text or integer attribute", filter));
    const Json& json = attribute.json();
    if (json.is_null()) return path;
    if (is_integral(json)) {
        path.parts_.push_back(Value::of(json));
        return path;
    }
    if (!json.is_string()) {
        invalid(site, fmt::format("filter '{}' needs a text or integer attribute, not {}", filter, type_name(json)));
    }
    std::string_view text = json.get_ref<const std::string&>();
    // A part is a value made, many times its dot's size: a text of millions
    // of dots is refused, or charged, before its parts are made.
    check_item_count(1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')), site);
    for (std::size_t at = 0;;) {
        const std::size_t dot = std::min(text.find('.', at), text.size());
        std::string_view part = text.substr(at, dot - at);
        const bool digits =
            !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::uint64_t index = 0;
        if (digits && std::from_chars(part.data(), part.data() + part.size(), index).ec == std::errc()) {
            path.parts_.push_back(Value::of(Json(index)));
        } else {
            path.parts_.push_back(Value::of(std::string(part)));
        }
        if (dot >= text.size()) break;
        at = dot + 1;
    }
    return path;
}

Value AttributePath::lookup(const Value& item, const CallSite& site, const Value* default_value) const {
    Value current = item;
    for (const Value& part : parts_) {
        // A step a part, as an attribute in an expression is: with a default
        // that every missing part turns into, a path of a million dots over a
        // number is a million lookups.
        site.charge();
        current = get_item(current, part, "an element", site);
        if (default_value != nullptr && current.is_undefined()) current = *default_value;
    }
    return current;
}

}  // namespace installer_commons::platform::templating::detail

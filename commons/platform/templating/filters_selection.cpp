// The filters that apply another filter or a test to every item, or look up
// an attribute: map, select, reject, selectattr, rejectattr and attr. Their
// results are sequences, as Jinja's generators: iterated once, never
// printed.

#include "commons/platform/templating/access.h"
#include "commons/platform/templating/filter_support.h"

#include <fmt/core.h>

#include <array>

namespace installer_commons::platform::templating::detail {
namespace {

std::string name_argument(const Value& name, std::string_view what, const CallSite& site) {
    if (name.is_undefined()) undefined_error(site, name);
    if (!name.is_json() || !name.json().is_string())
        invalid(site,
                fmt::format("no {} named {}", what, name.is_json() ? excerpt(printed(name.json())) : type_name(name)));
    return name.json().get<std::string>();
}

// Jinja's map, select and the others give nothing for a false input (an
// empty list, text or mapping) before looking at their arguments.
bool has_items(const Value& input) { return truthy(input); }

Value filter_map(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!has_items(input)) return make_sequence({}, "map");
    std::vector<Value> mapped;
    if (arguments.rest.empty() && !arguments.rest_keywords.empty() &&
        std::any_of(arguments.rest_keywords.begin(), arguments.rest_keywords.end(),
                    [](const auto& keyword) { return keyword.first == "attribute"; })) {
        std::optional<Value> attribute;
        std::optional<Value> fallback;
        for (const auto& [keyword, value] : arguments.rest_keywords) {
            if (keyword == "attribute") attribute = value;
            else if (keyword == "default") fallback = value;
            else invalid(site, fmt::format("filter 'map' has no parameter '{}' beside 'attribute'", excerpt(keyword)));
        }
        const AttributePath path = AttributePath::parse(*attribute, "map", site);
        const bool has_default = fallback && !(fallback->is_json() && fallback->json().is_null());
        for (const Value& item : items_of(input, "map", site))
            mapped.push_back(path.lookup(item, site, has_default ? &*fallback : nullptr));
        return make_sequence(std::move(mapped), "map");
    }
    if (arguments.rest.empty()) invalid(site, "filter 'map' needs a filter name or an attribute");
    const std::string name = name_argument(arguments.rest.front(), "filter", site);
    const FilterSpec* filter = find_filter(name);
    if (filter == nullptr) invalid(site, fmt::format("no filter named '{}'", excerpt(name)));
    // The values the filter makes are held together until the sequence is
    // spent: their sum is bounded as a list's is.
    std::uint64_t made = 0;
    for (const Value& item : items_of(input, "map", site)) {
        Arguments call{{arguments.rest.begin() + 1, arguments.rest.end()}, arguments.rest_keywords};
        mapped.push_back(apply_filter(*filter, item, std::move(call), site));
        if (auto extent = mapped.back().extent()) made += extent->weight;
        if (made >= site.max_bytes() / 64) container_extent(Extent{0, made}, site);
    }
    return make_sequence(std::move(mapped), "map");
}

// select, reject, selectattr and rejectattr: the items for which the test
// (truth when none is named) holds, or does not hold.
Value select_items(const Value& input, const BoundArguments& arguments, bool by_attribute, bool keep_passing,
                   std::string_view filter, const CallSite& site) {
    if (!has_items(input)) return make_sequence({}, filter);
    std::size_t next = 0;
    AttributePath path;
    if (by_attribute) {
        if (arguments.rest.empty()) invalid(site, fmt::format("filter '{}' needs the attribute to test", filter));
        path = AttributePath::parse(arguments.rest[next++], filter, site);
    }
    const TestSpec* test = nullptr;
    if (arguments.rest.size() > next) {
        const std::string name = name_argument(arguments.rest[next++], "test", site);
        test = find_test(name);
        if (test == nullptr) invalid(site, fmt::format("no test named '{}'", excerpt(name)));
    }
    std::vector<Value> kept;
    for (const Value& item : items_of(input, filter, site)) {
        const Value subject = by_attribute ? path.lookup(item, site) : item;
        bool passes = false;
        if (test != nullptr) {
            Arguments call{{arguments.rest.begin() + static_cast<std::ptrdiff_t>(next), arguments.rest.end()},
                           arguments.rest_keywords};
            passes = apply_test(*test, subject, std::move(call), site);
        } else {
            if (subject.is_undefined() && !subject.is_lenient_undefined()) undefined_error(site, subject);
            passes = truthy(subject);
        }
        if (passes == keep_passing) kept.push_back(item);
    }
    return make_sequence(std::move(kept), filter);
}

Value filter_select(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return select_items(input, arguments, false, true, "select", site);
}
Value filter_reject(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return select_items(input, arguments, false, false, "reject", site);
}
Value filter_selectattr(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return select_items(input, arguments, true, true, "selectattr", site);
}
Value filter_rejectattr(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return select_items(input, arguments, true, false, "rejectattr", site);
}

constexpr std::array<std::string_view, 1> attr_parameters{"name"};
// An attribute, never an item: the engine's objects have attributes (the
// loop's index, a namespace's names, ...) and so do groupby's groups, while
// a mapping's members are items, which Jinja's attr does not read.
Value filter_attr(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!arguments.has(0)) invalid(site, "filter 'attr' needs the name of the attribute");
    const std::string name = string_argument(arguments, 0, "attr", "name", site);
    if (input.is_object()) {
        if (auto found = input.object().attribute(name)) return std::move(*found);
        return Value::undefined(fmt::format("{} has no attribute '{}'", input.object().kind_phrase(), excerpt(name)));
    }
    if (input.shape() == Value::Shape::group && (name == "grouper" || name == "list"))
        return get_attribute(input, name, "the group", site);
    return Value::undefined(
        fmt::format("{} has no attribute '{}' (the attr filter reads attributes, not the items "
                    "of a mapping)",
                    kind_phrase(input.json()), excerpt(name)));
}

}  // namespace

void add_selection_filters(std::vector<FilterSpec>& filters) {
    constexpr auto refused = UndefinedInput::refused;
    constexpr auto lenient = UndefinedInput::lenient;
    filters.insert(filters.end(), {
                                      {"attr", attr_parameters, refused, true, false, filter_attr},
                                      {"map", no_parameters, lenient, true, true, filter_map},
                                      {"reject", no_parameters, lenient, true, true, filter_reject},
                                      {"rejectattr", no_parameters, lenient, true, true, filter_rejectattr},
                                      {"select", no_parameters, lenient, true, true, filter_select},
                                      {"selectattr", no_parameters, lenient, true, true, filter_selectattr},
                                  });
}

}  // namespace installer_commons::platform::templating::detail

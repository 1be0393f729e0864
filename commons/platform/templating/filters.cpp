/*
 * Looks up filters and tests by name and runs them through a shared call path. Each table is
 * gathered from its groups on first use, sorted and then only read, so lookups can hand out
 * pointers into it. Both apply functions charge for the input, match arguments through
 * bind_arguments and call the spec's function. Filters have undefined values and engine objects
 * screened beforehand, while tests receive their input as it is.
 */
#include "commons/platform/templating/filters.h"

#include <fmt/core.h>

#include <algorithm>

namespace installer_commons::platform::templating::detail {
namespace {

template <typename Spec>
std::vector<Spec> sorted_by_name(std::vector<Spec> specs) {
    // This order is what find_by_name's binary search relies on, so sorting must come after every
    // group has added its entries.
    std::sort(specs.begin(), specs.end(), [](const Spec& a, const Spec& b) { return a.name < b.name; });
    return specs;
}

const std::vector<FilterSpec>& filter_table() {
    static const std::vector<FilterSpec> table = [] {
        std::vector<FilterSpec> filters;
        add_text_filters(filters);
        add_number_filters(filters);
        add_sequence_filters(filters);
        add_selection_filters(filters);
        add_markup_filters(filters);
        return sorted_by_name(std::move(filters));
    }();
    return table;
}

const std::vector<TestSpec>& test_table() {
    static const std::vector<TestSpec> table = [] {
        std::vector<TestSpec> tests;
        add_tests(tests);
        return sorted_by_name(std::move(tests));
    }();
    return table;
}

template <typename Spec>
const Spec* find_by_name(const std::vector<Spec>& table, std::string_view name) {
    // The search stops at the first name not less than the wanted one, which may be another name
    // or the end; hence both checks below.
    auto found = std::lower_bound(table.begin(), table.end(), name,
                                  [](const Spec& spec, std::string_view wanted) { return spec.name < wanted; });
    return found != table.end() && found->name == name ? &*found : nullptr;
}

}  // namespace

// Null when the name is unknown, so callers must check before passing the spec on by reference.
const FilterSpec* find_filter(std::string_view name) { return find_by_name(filter_table(), name); }
const TestSpec* find_test(std::string_view name) { return find_by_name(test_table(), name); }

BoundArguments bind_arguments(std::string_view what, std::string_view name,
                              std::span<const std::string_view> parameters, bool variadic, Arguments arguments,
                              const CallSite& site) {
    BoundArguments bound;
    // Both vectors get one slot per parameter, so has(i) can be asked of each parameter, given or
    // not.
    bound.values.resize(parameters.size());
    bound.given.resize(parameters.size(), false);
    if (arguments.positional.size() > parameters.size() && !variadic) {
        invalid(site, fmt::format("{} '{}' takes at most {} argument{}, {} given", what, name, parameters.size(),
                                  parameters.size() == 1 ? "" : "s", arguments.positional.size()));
    }
    for (std::size_t i = 0; i < arguments.positional.size(); ++i) {
        if (i < parameters.size()) {
            bound.values[i] = std::move(arguments.positional[i]);
            bound.given[i] = true;
        } else {
            bound.rest.push_back(std::move(arguments.positional[i]));
        }
    }
    // Keywords come after positional arguments so that `given` exposes a clash: urlize(10,
    // trim_url_limit=20) has already set slot 0, and the keyword is refused.
    for (auto& [keyword, value] : arguments.keywords) {
        auto it = std::find(parameters.begin(), parameters.end(), keyword);
        if (it == parameters.end()) {
            if (variadic) {
                bound.rest_keywords.emplace_back(std::move(keyword), std::move(value));
                continue;
            }
            // The code below relies on invalid() not returning: the index would otherwise be
            // parameters.size(), past the end of `given`.
            invalid(site, fmt::format("{} '{}' has no parameter '{}'", what, name, excerpt(keyword)));
        }
        auto index = static_cast<std::size_t>(it - parameters.begin());
        if (bound.given[index]) invalid(site, fmt::format("{} '{}' got '{}' twice", what, name, excerpt(keyword)));
        bound.values[index] = std::move(value);
        bound.given[index] = true;
    }
    return bound;
}

// Going through a text costs by its length, whichever filter or test it is.
void charge_input(const Value& input, const CallSite& site) {
    if (input.is_json() && input.json().is_string())
        site.charge_text(input.json().get_ref<const std::string&>().size());
    else site.charge();
}

Value apply_filter(const FilterSpec& filter, const Value& input, Arguments arguments, const CallSite& site) {
    charge_input(input, site);
    if (input.is_undefined()) {
        // A strict undefined passes only under `any`; under `lenient` it fails here.
        const bool taken = filter.undefined_input == UndefinedInput::any ||
                           (filter.undefined_input == UndefinedInput::lenient && input.is_lenient_undefined());
        if (!taken) undefined_error(site, input);
    } else if (input.is_object() && !filter.takes_objects) {
        invalid(site, fmt::format("filter '{}' cannot take {}", filter.name, input.object().kind_phrase()));
    }
    // Binding follows the input checks, so an unsuitable input is reported before a wrong
    // argument.
    BoundArguments bound =
        bind_arguments("filter", filter.name, filter.parameters, filter.variadic, std::move(arguments), site);
    Value result = filter.apply(input, bound, site);
    // A text a filter gives is charged as made by its length, whichever
    // filter made it; one passed on as it came was made before.
    if (result.is_json() && result.json().is_string() && !(input.is_json() && &input.json() == &result.json()))
        site.charge_made(result.json().get_ref<const std::string&>().size());
    return result;
}

bool apply_test(const TestSpec& test, const Value& input, Arguments arguments, const CallSite& site) {
    charge_input(input, site);
    BoundArguments bound = bind_arguments("test", test.name, test.parameters, false, std::move(arguments), site);
    // Binding leaves missing arguments unset without complaint. Filters may have defaults for
    // them, but a test needs each declared parameter, so check() can read them without asking
    // has().
    for (std::size_t i = 0; i < test.parameters.size(); ++i) {
        if (!bound.has(i)) {
            invalid(site, fmt::format("test '{}' needs the argument '{}'", test.name, test.parameters[i]));
        }
    }
    return test.check(input, bound, site);
}

}  // namespace installer_commons::platform::templating::detail

#pragma once
// The built-in filters and tests. Internal to the template engine.

#include "commons/platform/templating/value.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer_commons::platform::templating::detail {

// Where a filter runs, for its errors and size checks.
struct CallSite {
    const std::string& template_name;
    std::size_t line;
    std::size_t max_bytes;
};

// Arguments bound to a filter's parameters by position or keyword; an
// unbound parameter is undefined.
using BoundArguments = std::vector<Value>;

struct FilterSpec {
    std::string_view name;
    std::span<const std::string_view> parameters;
    bool accepts_undefined;  // only `default` looks at an undefined input
    Value (*apply)(const Value& input, const BoundArguments& arguments, const CallSite& site);
};

struct TestSpec {
    std::string_view name;
    bool accepts_undefined;
    bool (*check)(const Value& input);
};

const FilterSpec* find_filter(std::string_view name);
const TestSpec* find_test(std::string_view name);

// Matches positional and keyword arguments to the parameters of `filter`;
// too many, unknown or repeated arguments are an error.
BoundArguments bind_arguments(const FilterSpec& filter, std::vector<Value> positional,
                              std::vector<std::pair<std::string, Value>> keywords, const CallSite& site);

// Fails with a size-limit error when a string or list of `size` bytes or
// items would pass the bound.
void check_size(std::size_t size, const CallSite& site);

}  // namespace installer_commons::platform::templating::detail

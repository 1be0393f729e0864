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
// unbound parameter is (strictly) undefined, while a given argument may be
// the lenient undefined.
using BoundArguments = std::vector<Value>;

// Which undefined inputs a filter takes; any other is an error before it runs.
enum class UndefinedInput {
    refused,
    lenient,  // the lenient undefined, as empty text, no items or length 0
    any,      // only `default`, which is there to replace them
};

struct FilterSpec {
    std::string_view name;
    std::span<const std::string_view> parameters;
    UndefinedInput undefined_input;
    Value (*apply)(const Value& input, const BoundArguments& arguments, const CallSite& site);
};

struct TestSpec {
    std::string_view name;
    bool accepts_undefined;  // `defined` and `undefined` answer for any undefined value
    bool (*check)(const Value& input);
    // The answer for the lenient undefined of the others: it is no none,
    // string, number or mapping, but, having a length and items, a sequence.
    bool lenient_answer;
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

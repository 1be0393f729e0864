#pragma once
// The built-in filters and tests: the registry, and the call path the
// renderer and the filters that apply others by name (map, select, ...)
// share. Internal to the template engine.

#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/value.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer_commons::platform::templating::detail {

// Arguments matched to a filter's or test's parameters by position or
// keyword. A parameter nobody gave is unbound; a given argument may be any
// value, undefined ones included: each filter decides what an undefined
// argument means (the default filter passes it on, most others fail on it).
struct BoundArguments {
    std::vector<Value> values;
    std::vector<bool> given;
    // Variadic filters (format, map, select, ...): what follows their
    // named parameters.
    std::vector<Value> rest;
    std::vector<std::pair<std::string, Value>> rest_keywords;

    const Value& operator[](std::size_t index) const { return values[index]; }
    bool has(std::size_t index) const { return given[index]; }
};

// Which inputs a filter takes beyond defined JSON values; any other is an
// error before it runs.
enum class UndefinedInput {
    refused,
    lenient,  // the lenient undefined, as empty text, no items or length 0
    any,      // the filters that replace or pass undefined values on
};

struct FilterSpec {
    std::string_view name;
    std::span<const std::string_view> parameters;
    UndefinedInput undefined_input;
    bool takes_objects;  // the engine's objects: the sequences of filters, functions, ...
    bool variadic;       // further positional and keyword arguments go to `rest`
    Value (*apply)(const Value& input, const BoundArguments& arguments, const CallSite& site);
};

struct TestSpec {
    std::string_view name;
    std::span<const std::string_view> parameters;
    // Each test decides what an undefined input or argument means, as
    // Jinja's do: most fail on it, some answer.
    bool (*check)(const Value& input, const BoundArguments& arguments, const CallSite& site);
};

const FilterSpec* find_filter(std::string_view name);
const TestSpec* find_test(std::string_view name);

// Matches positional and keyword arguments to the parameters; too many,
// unknown or repeated arguments are an error.
BoundArguments bind_arguments(std::string_view what, std::string_view name,
                              std::span<const std::string_view> parameters, bool variadic, Arguments arguments,
                              const CallSite& site);

// Runs a filter or test as a template's `|name(...)` or `is name(...)` does.
Value apply_filter(const FilterSpec& filter, const Value& input, Arguments arguments, const CallSite& site);
bool apply_test(const TestSpec& test, const Value& input, Arguments arguments, const CallSite& site);

// The groups of filters and tests, each in a file of its own.
void add_text_filters(std::vector<FilterSpec>& filters);
void add_number_filters(std::vector<FilterSpec>& filters);
void add_sequence_filters(std::vector<FilterSpec>& filters);
void add_selection_filters(std::vector<FilterSpec>& filters);
void add_markup_filters(std::vector<FilterSpec>& filters);
void add_tests(std::vector<TestSpec>& tests);

}  // namespace installer_commons::platform::templating::detail

#pragma once
// What one rendering carries into the filters, tests and functions it calls:
// the template's name and settings for error texts and bounds, the work
// budget every step is charged to, and a random source for the filters and
// functions that draw. Internal to the template engine.

#include "commons/platform/templating/template.h"
#include "commons/platform/templating/value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace installer_commons::platform::templating::detail {

class Namespace;

class Runtime {
public:
    Runtime(const std::string& template_name, const TemplateSettings& settings)
        : template_name_(template_name), settings_(settings) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const std::string& template_name() const { return template_name_; }
    const TemplateSettings& settings() const { return settings_; }

    // Spends `steps` of the work budget; past it, a work-limit error at `line`.
    void charge(std::size_t steps, std::size_t line) {
        steps_ += steps;
        if (steps_ > settings_.max_work_steps) work_limit(line);
    }

    // Seeded on first use, so renderings that draw nothing pay nothing.
    std::mt19937_64& random();

    // A namespace is the one value a template can make hold itself
    // (`[% set ns.me = ns %]`); the rendering's end empties every namespace
    // it made, so no such cycle outlives it.
    void made(const std::shared_ptr<Namespace>& names) { namespaces_.push_back(names); }

private:
    [[noreturn]] void work_limit(std::size_t line) const;

    const std::string& template_name_;
    const TemplateSettings& settings_;
    std::size_t steps_ = 0;
    std::optional<std::mt19937_64> random_;
    std::vector<std::weak_ptr<Namespace>> namespaces_;
};

// Where a filter, test or function runs, for its errors, bounds and budget.
struct CallSite {
    Runtime& runtime;
    std::size_t line;
    // Inside an autoescape block: output is escaped, and the filters that
    // build HTML (join, replace, xmlattr, urlize) give safe texts as Jinja's
    // do there.
    bool autoescape;

    const std::string& template_name() const { return runtime.template_name(); }
    std::size_t max_bytes() const { return runtime.settings().max_output_bytes; }
    std::size_t nesting_limit() const { return runtime.settings().nesting_limit; }
    void charge(std::size_t steps = 1) const { runtime.charge(steps, line); }
    // Making or going through `count` items costs a step for every few of
    // them: copying an item is cheaper than evaluating an expression.
    void charge_items(std::size_t count) const { runtime.charge(1 + count / 16, line); }
    // Going through a text of `bytes` costs a step for every 64 of them.
    void charge_text(std::size_t bytes) const { runtime.charge(1 + bytes / 64, line); }
};

// The arguments of a call as written: positional ones first, then keywords.
struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;
};

// A callable object: the global functions, macros, the loop of a recursive
// for block, joiners and the methods of loops and cyclers.
class Callable : public Object {
public:
    bool is_callable() const override { return true; }
    virtual Value call(Arguments arguments, const CallSite& site) = 0;
};

[[noreturn]] void invalid(const CallSite& site, std::string detail);
// The error of using `value`, which is undefined.
[[noreturn]] void undefined_error(const CallSite& site, const Value& value);
// Fails with a size-limit error when a string or list of `size` bytes or
// items would pass the bound.
void check_size(std::size_t size, const CallSite& site);
// The extent of a value, measured (and the measuring charged) when the
// value does not know it.
Extent extent_of(const Value& value, const CallSite& site);
// The extent of a list or mapping holding `elements`, failing when it would
// nest deeper than the limit: values a template builds stay shallow enough to
// print, compare and copy without exhausting the stack. Charges copying the
// elements into it.
Extent container_extent(const std::vector<Value>& elements, const CallSite& site);
Extent container_extent(Extent contents, const CallSite& site);
// Fails before `count` items are made one by one (iterating a text, a list
// or a mapping): charges them, and refuses more than the size bound allows
// for values of this engine's size.
void check_item_count(std::size_t count, const CallSite& site);

// The JSON value of a value about to be stored in a list or mapping: the
// undefined value cannot be, and neither can the engine's objects, which
// have no JSON form.
const Json& storable(const Value& value, const CallSite& site);

}  // namespace installer_commons::platform::templating::detail

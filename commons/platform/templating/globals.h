#pragma once
// The global functions of the language (range, dict, namespace, cycler,
// joiner, lipsum) and the objects they make. Internal to the template
// engine.

#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/value.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace installer_commons::platform::templating::detail {

// The global of that name, or nothing.
std::optional<Value> find_global(std::string_view name);

// What `namespace(...)` makes: names a template can set with
// `[% set ns.name = value %]`, also inside loops, whose own assignments end
// with each iteration.
class Namespace : public Object {
public:
    std::string kind_phrase() const override { return "a namespace"; }
    std::optional<Value> attribute(std::string_view name) const override;
    void assign(const std::string& name, Value value) { members_[name] = std::move(value); }
    void drop_values() override { std::exchange(members_, {}); }

private:
    std::map<std::string, Value, std::less<>> members_;
};

// A callable made from a function: the globals, and the methods of the
// loop and of cyclers bound to their object.
class Function : public Callable {
public:
    using Body = std::function<Value(Arguments, const CallSite&)>;
    Function(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
    std::string kind_phrase() const override { return "a function"; }
    const std::string& name() const { return name_; }
    Value call(Arguments arguments, const CallSite& site) override { return body_(std::move(arguments), site); }

private:
    std::string name_;
    Body body_;
};

// Fails unless the call has no keyword arguments and between `least` and
// `most` positional ones.
void expect_positional(std::string_view function, const Arguments& arguments, std::size_t least, std::size_t most,
                       const CallSite& site);

}  // namespace installer_commons::platform::templating::detail

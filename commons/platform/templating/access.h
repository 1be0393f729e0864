#pragma once
// Looking into values: `x.name`, `x[key]` and `x[start:stop:step]`, for the
// renderer and for the filters that take an attribute path (map, sort,
// groupby, ...). Internal to the template engine.

#include "commons/platform/templating/ast.h"
#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::platform::templating::detail {

// Names the value looked into, in the reason an undefined result gives;
// worked out only when a lookup fails, as most succeed.
class Subject {
public:
    Subject(const char* text) : text_(text) {}  // NOLINT: a fixed phrase reads as a subject
    explicit Subject(const Expr& expr) : expr_(&expr) {}
    std::string text() const { return expr_ != nullptr ? subject(*expr_) : std::string(text_); }

private:
    const Expr* expr_ = nullptr;
    const char* text_ = "";
};

// base.name: an object's attribute, a mapping's member, a group's grouper or
// list. Undefined, with a reason naming `subject`, when there is none; an
// undefined base is an error, as looking into it is in Jinja.
Value get_attribute(const Value& base, std::string_view name, const Subject& subject, const CallSite& site);
// base[key]: a mapping's member (a number, boolean or none key standing for
// its text), a list's element or a string's code point by index, negative
// from the end.
Value get_item(const Value& base, const Value& key, const Subject& subject, const CallSite& site);
// base[start:stop:step] of a list or string, as Python slices; absent bounds
// are nothing.
Value get_slice(const Value& base, const std::optional<Value>& start, const std::optional<Value>& stop,
                const std::optional<Value>& step, const Subject& subject, const CallSite& site);

// The value at a dotted path such as "address.city" or "items.0" (digits
// are indexes), as the filters with an attribute parameter look it up: an
// item first, then an attribute. An integer path is one index.
class AttributePath {
public:
    // Nothing, or the path of a string or integer argument.
    static AttributePath parse(const Value& attribute, std::string_view filter, const CallSite& site);
    AttributePath() = default;

    bool empty() const { return parts_.empty(); }
    // With a default, every undefined step becomes the default before the
    // next one, as Jinja's attribute getter does.
    Value lookup(const Value& item, const CallSite& site, const Value* default_value = nullptr) const;

private:
    std::vector<Value> parts_;
};

// "'text'" for a string key, the printed value otherwise, for error texts.
std::string key_text(const Json& key);

}  // namespace installer_commons::platform::templating::detail

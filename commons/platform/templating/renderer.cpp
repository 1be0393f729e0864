/*
 * Walks a parsed template's nodes and returns the text they render to. render_nodes() builds one
 * Renderer for one rendering; run() sends the nodes through render_node(), which computes
 * expressions with eval() and writes through emit() to the string out_ points at. Names live in
 * one stack, bindings_, cut into frames, and floor_ hides a caller's names from a macro. The macro
 * and loop objects a template handles refer back to the renderer and call into it, so they must
 * not outlive it. Code that moves out_, floor_, frames_ or autoescape_ puts them back before it
 * returns.
 */
#include "commons/platform/templating/renderer.h"

#include "commons/platform/templating/access.h"
#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/filters.h"
#include "commons/platform/templating/globals.h"
#include "commons/platform/templating/operators.h"
#include "commons/platform/templating/python_text.h"
#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/stack_floor.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace installer_commons::platform::templating::detail {
namespace {

// Declared ahead because Macro and Loop hold a Renderer by reference; their members that call into
// it are defined after the class, where its type is complete.
class Renderer;

// What a macro, the caller of a call block or a named block renders: a
// body with its parameters, seeing the template's top-level names and the
// local names it was defined among.
class Macro : public Callable {
public:
    // `escapes`: whether the body was written inside an autoescape block.
    Macro(Renderer& renderer, const Node& node, std::string name, std::vector<std::pair<std::string, Value>> closure,
          bool escapes)
        : renderer_(renderer), node_(node), name_(std::move(name)), closure_(std::move(closure)), escapes_(escapes) {}
    std::string kind_phrase() const override { return "a macro"; }
    std::optional<Value> attribute(std::string_view name) const override;
    Value call(Arguments arguments, const CallSite& site) override;

    const Node& node() const { return node_; }
    const std::string& name() const { return name_; }
    const std::vector<std::pair<std::string, Value>>& closure() const { return closure_; }
    bool escapes() const { return escapes_; }

private:
    Renderer& renderer_;
    const Node& node_;
    std::string name_;
    // The names are owned strings, not views: the frame they came from may be gone when the macro
    // is called. During a call bindings_ holds views into them, so the macro must live until
    // call_macro() has cut its frame off.
    std::vector<std::pair<std::string, Value>> closure_;
    bool escapes_;
};

// The `loop` of a for block: where the iteration stands, and the methods
// cycle and changed; called, it renders the body for another list when the
// loop is recursive.
class Loop : public Callable, public std::enable_shared_from_this<Loop> {
public:
    Loop(Renderer& renderer, const Node& node, std::vector<Value> items, std::size_t depth0)
        : renderer_(renderer), node_(node), items_(std::move(items)), depth0_(depth0) {}
    std::string kind_phrase() const override { return "a loop"; }
    std::optional<std::size_t> length() const override { return items_.size(); }
    std::optional<Value> attribute(std::string_view name) const override;
    Value call(Arguments arguments, const CallSite& site) override;

    const std::vector<Value>& items() const { return items_; }
    // render_loop() sets this before it renders the body for an item; the attributes and cycle()
    // read it when they are used, so a stale index would give them the wrong item.
    void set_index(std::size_t index) { index_ = index; }
    // Remembered values may include objects, and loop.changed(loop) makes the loop hold itself.
    // Shared ownership alone would never free such a ring, so the remembered values are dropped
    // here to break it.
    void drop_values() override { last_changed_.reset(); }

private:
    Renderer& renderer_;
    const Node& node_;
    // Fixed once the loop is made, and never empty, since render_loop() takes the else body for an
    // empty list. What the attributes subtract from the length relies on that.
    std::vector<Value> items_;
    std::size_t index_ = 0;
    // 0 for the loop a for block starts, and one more for each recursive call below it.
    std::size_t depth0_;
    // Unset until changed() is first called, which differs from an empty list: a first call
    // without arguments still counts as a change.
    std::optional<std::vector<Value>> last_changed_;
    // Whether the rendering's end empties this loop (changed() saw an object).
    bool changeable_ = false;
};

// `self`: the template's named blocks, each a function that renders it.
class TemplateReference : public Object {
public:
    std::string kind_phrase() const override { return "the template reference"; }
    std::optional<Value> attribute(std::string_view name) const override {
        auto found = blocks_.find(name);
        if (found == blocks_.end()) return std::nullopt;
        return found->second;
    }
    // emplace() keeps what is there, so of two blocks with one name the first one added stays.
    void add(const std::string& name, Value block) { blocks_.emplace(name, std::move(block)); }

private:
    // std::less<> lets attribute() search with a string_view without making a string of it.
    std::map<std::string, Value, std::less<>> blocks_;
};

class Renderer {
public:
    // The context, name and settings are kept by reference and must live as long as the renderer.
    Renderer(const Json& context, const std::string& name, const TemplateSettings& settings, std::stop_token stop)
        : runtime_(name, settings, std::move(stop)), context_(context), name_(name), settings_(settings) {}

    // Meant to be called once per renderer. The frame pushed here, starting at 0, is the top-level
    // one and stays for the whole rendering; top_level_end() counts on it being the first. An
    // error leaves through raise(), so the caller gets the whole text or none.
    std::string run(const std::vector<Node>& nodes) {
        top_level_ = &nodes;
        frames_.push_back(0);
        std::string out;
        out_ = &out;
        render_body(nodes);
        return out;
    }

    // Takes the escaping in force at this moment, so a site has to be made where autoescape_
    // already has the value the callee should see.
    CallSite site(std::size_t line) { return CallSite{runtime_, line, autoescape_}; }

    // ---- macros and loops, called from their objects ----

    Value call_macro(const Macro& macro, Arguments arguments, const CallSite& call_site) {
        const Node& node = macro.node();
        const NodeDetails& details = *node.details;
        RecursionGuard guard(*this, call_site.line);
        const std::size_t saved_floor = floor_;
        const std::size_t start = bindings_.size();
        // The floor goes up before any default is computed, so neither the defaults nor the body
        // can see the names of whoever called the macro. The arguments are values by now and need
        // no names of the caller.
        floor_ = start;
        frames_.push_back(start);
        // The closure goes in first. lookup() searches from the end, so a parameter with the same
        // name, bound later, hides the closure's.
        for (const auto& [name, value] : macro.closure()) bindings_.emplace_back(name, value);
        const std::vector<Parameter>& parameters = details.parameters;
        // Kept apart from the values because an argument may be an undefined value: that still
        // counts as given and must not bring in the default.
        std::vector<bool> given(parameters.size(), false);
        std::vector<Value> values(parameters.size());
        std::vector<Value> extra;
        for (std::size_t i = 0; i < arguments.positional.size(); ++i) {
            if (i < parameters.size()) {
                values[i] = std::move(arguments.positional[i]);
                given[i] = true;
            } else if (details.uses_varargs) {
                extra.push_back(std::move(arguments.positional[i]));
            } else {
                invalid(call_site.line,
                        fmt::format("macro '{}' takes not more than {} argument{}", excerpt(macro.name()),
                                    parameters.size(), parameters.size() == 1 ? "" : "s"));
            }
        }
        Value caller =
            Value::undefined(fmt::format("macro '{}' was not called from a call block", excerpt(macro.name())));
        std::vector<std::pair<std::string, Value>> extra_keywords;
        for (auto& [keyword, value] : arguments.keywords) {
            // Parameters are matched before the special names, so a macro that declares a
            // parameter called 'caller' gets the keyword there.
            auto it = std::find_if(parameters.begin(), parameters.end(),
                                   [&](const Parameter& parameter) { return parameter.name == keyword; });
            if (it != parameters.end()) {
                const auto index = static_cast<std::size_t>(it - parameters.begin());
                // Catches both a keyword that repeats a positional argument and one given twice.
                // For a macro m(a, b), the call m(1, a=2) has given[0] set by the 1, so a=2 fails.
                if (given[index])
                    invalid(call_site.line, fmt::format("macro '{}' got more than one value for '{}'",
                                                        excerpt(macro.name()), excerpt(keyword)));
                values[index] = std::move(value);
                given[index] = true;
            } else if (keyword == "caller" && details.uses_caller) {
                caller = std::move(value);
            } else if (details.uses_kwargs) {
                extra_keywords.emplace_back(std::move(keyword), std::move(value));
            } else {
                invalid(call_site.line, fmt::format("macro '{}' takes no keyword argument '{}'", excerpt(macro.name()),
                                                    excerpt(keyword)));
            }
        }
        // Defaults are computed in the macro, after the parameters before them.
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (!given[i]) {
                values[i] =
                    parameters[i].default_value
                        ? eval(*parameters[i].default_value)
                        : Value::undefined(fmt::format("parameter '{}' was not provided", excerpt(parameters[i].name)));
            }
            // Bound one at a time so the next default can use it. For a macro m(a, b=a) called as
            // m(1), a is bound to 1 first, and the default of b then finds that 1. A default that
            // names a later parameter does not find it here.
            bindings_.emplace_back(parameters[i].name, values[i]);
        }
        // The extras are bound whenever the body uses them, empty if nothing was left over, so a
        // body can loop over varargs without testing for it.
        if (details.uses_varargs) {
            const CallSite here = site(call_site.line);
            bindings_.emplace_back("varargs", make_tuple(extra, here));
        }
        if (details.uses_kwargs) {
            bindings_.emplace_back("kwargs", make_mapping(extra_keywords, site(call_site.line)));
        }
        if (details.uses_caller) bindings_.emplace_back("caller", caller);
        // The body escapes as where it was written; what it gives is safe
        // where the call escapes, as Jinja's macros are.
        const bool calling_escapes = std::exchange(autoescape_, macro.escapes());
        // The body is captured instead of written, because a call is an expression: its text may
        // be assigned, filtered or joined before it is printed, if it is printed at all.
        std::string text = capture(node.branches.front().body);
        autoescape_ = calling_escapes;
        // Drops the closure, the parameters and what the body set at this level. Inner frames have
        // removed their own names by now, so the stack is back at the caller's size.
        bindings_.resize(start);
        frames_.pop_back();
        floor_ = saved_floor;
        return Value::of(std::move(text)).with_markup(calling_escapes);
    }

    // Renders the same for block again for another list, one level deeper, and gives the text as a
    // value. The floor stays where it is, so the inner pass still sees the names around the call;
    // its own target and 'loop' lie above them and hide the outer ones.
    Value call_loop(const Node& node, const Value& iterable, std::size_t depth0, std::size_t line) {
        if (!node.details || !node.details->recursive)
            invalid(line, "the loop is not recursive: mark it 'recursive' to call it");
        RecursionGuard guard(*this, line);
        std::string text;
        std::string* saved = out_;
        out_ = &text;
        render_loop(node, iterable, line, depth0);
        out_ = saved;
        return Value::of(std::move(text)).with_markup(autoescape_);
    }

private:
    // Macros and recursive loops nest no deeper than the nesting limit.
    class RecursionGuard {
    public:
        // One counter serves macros, recursive loops and named blocks together, so a mixture of
        // them cannot get past the limit. With a limit of 100 the hundredth nested call passes and
        // the next one fails.
        RecursionGuard(Renderer& renderer, std::size_t line) : renderer_(renderer) {
            if (++renderer_.call_depth_ > renderer_.settings_.nesting_limit) {
                raise(TemplateErrorKind::nesting_limit,
                      fmt::format("calls nest deeper than the limit of {}", renderer_.settings_.nesting_limit),
                      renderer_.name_, line);
            }
        }
        ~RecursionGuard() { --renderer_.call_depth_; }
        RecursionGuard(const RecursionGuard&) = delete;
        RecursionGuard& operator=(const RecursionGuard&) = delete;

    private:
        Renderer& renderer_;
    };

    [[noreturn]] void invalid(std::size_t line, std::string detail) const {
        raise(TemplateErrorKind::invalid_operation, std::move(detail), name_, line);
    }
    // The reason was recorded where the value came up empty, while the line is that of the use,
    // which may be far from it.
    [[noreturn]] void undefined(const Value& value, std::size_t line) const {
        raise(TemplateErrorKind::undefined_value, value.undefined_reason(), name_, line);
    }

    // The JSON value of a value about to be used as data; an undefined value
    // or one of the engine's objects is an error at this line.
    const Json& need(const Value& value, const Expr& expr) const {
        if (value.is_undefined()) undefined(value, expr.line);
        if (value.is_object()) not_data(value, expr);
        return value.json();
    }
    // The JSON of a temporary dies with it: keep the value in a variable.
    const Json& need(Value&&, const Expr&) const = delete;

    // The engine's objects have no text: Jinja would print a Python
    // object's description, address and all.
    [[noreturn]] void not_data(const Value& value, const Expr& expr) const {
        invalid(expr.line, fmt::format("{} is {} and has no value to print or compute with", subject(expr),
                                       value.object().kind_phrase()));
    }

    // Only a strict undefined value is an error. The lenient kind, which an inline if without an
    // else part gives, goes on to truthy().
    bool truth(const Value& value, std::size_t line) const {
        if (value.is_undefined() && !value.is_lenient_undefined()) undefined(value, line);
        return truthy(value);
    }

    // Every step is charged, and checked against the stack: the nesting
    // limit bounds blocks, expressions and calls each, but a macro called
    // from deep inside an expression in a macro nests them all, and only the
    // thread's stack can say when that is too deep.
    void charge(std::size_t line) {
        runtime_.charge(1, line);
        if (below(stack_floor_)) {
            raise(TemplateErrorKind::nesting_limit,
                  "calls and expressions nest deeper than the stack of the thread rendering the template allows", name_,
                  line);
        }
    }

    // ---- names ----

    // The top-level frame: what a macro sees beside its own names.
    std::size_t top_level_end() const { return frames_.size() > 1 ? frames_[1] : bindings_.size(); }

    // Searches the visible bindings from the innermost, then the top-level ones, the context,
    // 'self' and the globals, so a context member hides a global of the same name. A missing name
    // is no error yet: tests and filters may accept an undefined value, and other uses fail where
    // they need data.
    Value lookup(std::string_view name) {
        for (std::size_t i = bindings_.size(); i > floor_; --i) {
            if (bindings_[i - 1].first == name) return bindings_[i - 1].second;
        }
        if (floor_ > 0) {
            // Skips the names between the top level and the floor. With two top-level names, a
            // loop frame at 2 holding the item and 'loop', and a macro called from it, the floor
            // is 4: the search above covers 4 and up, this one covers 1 and 0, and the loop's
            // entries 2 and 3 stay hidden.
            for (std::size_t i = std::min(top_level_end(), floor_); i > 0; --i) {
                if (bindings_[i - 1].first == name) return bindings_[i - 1].second;
            }
        }
        if (context_.is_object()) {
            auto found = context_.find(name);
            if (found != context_.end()) return Value::view(*found);
        }
        if (name == "self") return template_reference();
        if (auto global = find_global(name)) return std::move(*global);
        return Value::undefined(fmt::format("'{}' is undefined", excerpt(name)));
    }

    // Binds in the innermost frame, replacing a binding it already has.
    void bind(const std::string& name, Value value) {
        for (std::size_t i = bindings_.size(); i > frames_.back(); --i) {
            if (bindings_[i - 1].first == name) {
                bindings_[i - 1].second = std::move(value);
                return;
            }
        }
        bindings_.emplace_back(name, std::move(value));
    }

    // Serves set, with, for and filtered loops alike. A target is an attribute of a namespace, a
    // plain name, or a tuple whose elements are targets themselves. A plain name takes an
    // undefined value without complaint; unpacking one that is not lenient fails.
    void assign(const Target& target, const Value& value) {
        const CallSite here = site(target.line);
        if (!target.attribute.empty()) {
            Value holder = lookup(target.name);
            // A namespace is the one object whose members a template can set. It is changed in
            // place, so the change outlasts the frame, unlike a binding made by bind().
            auto* names = holder.is_object() ? dynamic_cast<Namespace*>(&holder.object()) : nullptr;
            if (names == nullptr)
                invalid(target.line, fmt::format("'{}' is no namespace, so '{}' cannot be set", excerpt(target.name),
                                                 excerpt(target.name + "." + target.attribute, 96)));
            names->assign(target.attribute, value);
            return;
        }
        if (!target.is_tuple) {
            bind(target.name, value);
            return;
        }
        if (value.is_undefined() && !value.is_lenient_undefined()) undefined(value, target.line);
        // The count is checked before iteration_items() builds the list, so that a value with too
        // many items is refused first.
        if (auto count = item_count(value)) check_item_count(*count, here);
        auto items = iteration_items(value);
        if (!items) invalid(target.line, fmt::format("{} cannot be unpacked", kind_phrase(value)));
        if (items->size() != target.elements.size()) {
            invalid(target.line,
                    fmt::format("{} values to unpack into {} names", items->size(), target.elements.size()));
        }
        here.charge_items(items->size());
        // Nested tuples unpack by recursion. For the target a, (b, c) and the value [1, [2, 3]],
        // two items meet two elements, a takes 1, and [2, 3] is unpacked in turn into b and c.
        for (std::size_t i = 0; i < items->size(); ++i) assign(target.elements[i], (*items)[i]);
    }

    // The bindings a macro defined here sees beside the top-level ones.
    std::vector<std::pair<std::string, Value>> closure() const {
        std::vector<std::pair<std::string, Value>> visible;
        const std::size_t from = std::max(floor_, top_level_end());
        for (std::size_t i = from; i < bindings_.size(); ++i)
            visible.emplace_back(std::string(bindings_[i].first), bindings_[i].second);
        return visible;
    }

    // Made on first use and kept, so templates that never mention self do not pay for the walk
    // over their nodes. It needs top_level_, which run() sets before anything is rendered.
    Value template_reference() {
        if (!self_) {
            auto reference = std::make_shared<TemplateReference>();
            collect_blocks(*top_level_, *reference);
            self_ = Value::object(std::move(reference));
        }
        return *self_;
    }

    void collect_blocks(const std::vector<Node>& nodes, TemplateReference& reference) {
        for (const Node& node : nodes) {
            if (node.kind == NodeKind::named_block)
                reference.add(node.name,
                              Value::object(std::make_shared<Macro>(
                                  *this, node, node.name, std::vector<std::pair<std::string, Value>>{}, false)));
            // Blocks inside a macro's body are not offered through self. Those nested in other
            // blocks, in branches and in else bodies are.
            if (node.kind == NodeKind::macro) continue;
            for (const Branch& branch : node.branches) collect_blocks(branch.body, reference);
            collect_blocks(node.else_body, reference);
        }
    }

    // ---- statements ----

    void render_body(const std::vector<Node>& body) {
        for (const Node& node : body) render_node(node);
    }

    // Renders into a text of its own, as macros and set and filter blocks do.
    std::string capture(const std::vector<Node>& body) {
        std::string text;
        std::string* saved = out_;
        out_ = &text;
        render_body(body);
        out_ = saved;
        return text;
    }

    void check_output(std::size_t line) const {
        if (out_->size() > settings_.max_output_bytes) output_limit(line);
    }

    [[noreturn]] void output_limit(std::size_t line) const {
        raise(TemplateErrorKind::size_limit,
              fmt::format("the rendered text exceeds the limit of {} bytes", settings_.max_output_bytes), name_, line);
    }

    // Writes to the output (HTML-escaped with `escape`), failing before it
    // would pass its bound; what is written is charged as made.
    void emit(std::string_view text, bool escape, std::size_t line) {
        const std::size_t size = escape ? html_escaped_size(text) : text.size();
        // Written as a subtraction so that no sum can overflow, with std::min keeping the
        // difference from wrapping below zero. With a limit of 10 and 7 bytes written, 3 are left:
        // a text of 3 bytes fits and one of 4 fails.
        if (size > settings_.max_output_bytes - std::min(out_->size(), settings_.max_output_bytes)) output_limit(line);
        site(line).charge_made(size);
        if (escape) *out_ += html_escaped(text);
        else *out_ += text;
    }

    // A lenient undefined value prints as nothing, so an inline if without else leaves no trace; a
    // strict one fails in need(). Texts go straight to emit(), while other data is first printed
    // within the site's bounds.
    void print(const Value& value, const Expr& expr) {
        if (value.is_lenient_undefined()) return;
        const Json& json = need(value, expr);
        const bool escape = autoescape_ && !value.is_markup();
        if (json.is_string()) emit(json.get_ref<const std::string&>(), escape, expr.line);
        else emit(printed_within(json, site(expr.line)), escape, expr.line);
    }

    void render_node(const Node& node) {
        charge(node.line);
        switch (node.kind) {
            // The template's own text is written as it stands, even where output is escaped; only
            // values from expressions are.
            case NodeKind::text: emit(node.name, false, node.line); break;
            case NodeKind::output: {
                Value value = eval(*node.expression);
                print(value, *node.expression);
                break;
            }
            case NodeKind::if_block: render_if(node); break;
            case NodeKind::for_block: {
                Value iterable = eval(*node.expression);
                render_loop(node, iterable, node.expression->line, 0);
                break;
            }
            // An undefined value can be assigned to a plain name, and fails only when something
            // uses it as data.
            case NodeKind::set: assign(node.targets.front(), eval(*node.expression)); break;
            case NodeKind::set_block: {
                Value text = Value::of(capture(node.branches.front().body)).with_markup(autoescape_);
                Value value = node.expression ? filtered(*node.expression, text) : text;
                // Jinja marks what a set block gives inside an autoescape block, as a text
                // (without filters, the captured text is marked already).
                if (autoescape_ && node.expression)
                    value = Value::markup(value.is_lenient_undefined() ? "" : printed(need(value, *node.expression)));
                assign(node.targets.front(), value);
                break;
            }
            case NodeKind::filter_block: {
                Value text = Value::of(capture(node.branches.front().body)).with_markup(autoescape_);
                Value value = filtered(*node.expression, text);
                // Jinja joins what the filters give with the text around it,
                // which only a text can be.
                if (!value.is_json() || !value.json().is_string())
                    invalid(node.line,
                            fmt::format("a filter block's filters must give a text, not {}", kind_phrase(value)));
                // What the filters give is written as it is, never escaped.
                emit(value.json().get_ref<const std::string&>(), false, node.line);
                break;
            }
            case NodeKind::with_block: render_with(node); break;
            case NodeKind::macro:
                // The closure and the escaping are those of the place of definition, and
                // call_macro() restores both when the macro is called from elsewhere.
                bind(node.name, Value::object(std::make_shared<Macro>(*this, node, node.name, closure(), autoescape_)));
                break;
            case NodeKind::autoescape: render_autoescape(node); break;
            case NodeKind::call_block: render_call_block(node); break;
            case NodeKind::named_block: render_named_block(node); break;
            // The node's name holds the message here. The error comes only when rendering reaches
            // the node, so one in a branch that is not taken does no harm.
            case NodeKind::unsupported: invalid(node.line, node.name);
        }
        check_output(node.line);
    }

    // The value of a block's body passed through the block's filters.
    Value filtered(const Expr& filters, Value text) {
        std::optional<Value> saved = std::exchange(block_input_, std::move(text));
        Value value = eval(filters);
        block_input_ = std::move(saved);
        return value;
    }

    // Opens no frame, so a set inside a branch binds in the scope around the if and stays visible
    // after it. Conditions are computed in order up to the first true one, so an undefined name in
    // a later condition does no harm.
    void render_if(const Node& node) {
        for (const Branch& branch : node.branches) {
            Value condition = eval(*branch.condition);
            if (truth(condition, branch.condition->line)) {
                render_body(branch.body);
                return;
            }
        }
        render_body(node.else_body);
    }

    void render_with(const Node& node) {
        // The values are computed before any of the new names exists.
        std::vector<Value> values;
        for (const ExprPtr& expression : node.details->expressions) values.push_back(eval(*expression));
        // The frame starts only after the values are ready. In a with block that sets a=1 and b=a,
        // the a given to b is therefore the one from outside, not the new 1.
        const std::size_t start = bindings_.size();
        frames_.push_back(start);
        for (std::size_t i = 0; i < values.size(); ++i) assign(node.targets[i], values[i]);
        render_body(node.branches.front().body);
        bindings_.resize(start);
        frames_.pop_back();
    }

    void render_call_block(const Node& node) {
        const Expr& call = *node.expression;
        Value callee = eval(*call.operands[0]);
        Arguments arguments = evaluate_arguments(call, 1);
        // The body of the call block becomes a macro passed as the keyword 'caller'. It is built
        // from the call block's own node, so its parameters are those of the block, and its
        // closure is that of the place where the block stands.
        arguments.keywords.emplace_back(
            "caller", Value::object(std::make_shared<Macro>(*this, node, "caller", closure(), autoescape_)));
        Value result = invoke(callee, call, std::move(arguments));
        print(result, call);
    }

    // A named block renders where it stands, seeing the template's
    // top-level names (and the enclosing ones too when it is scoped).
    void render_named_block(const Node& node) {
        const bool required = node.details && node.details->required;
        const bool scoped = node.details && node.details->scoped;
        if (required)
            invalid(node.line, fmt::format("block '{}' is required but nothing fills it", excerpt(node.name)));
        RecursionGuard guard(*this, node.line);
        const std::size_t saved_floor = floor_;
        const std::size_t start = bindings_.size();
        // Raising the floor hides the enclosing names. A scoped block leaves it as it was and so
        // sees what the code around it sees, while its own set statements still go into the frame
        // pushed next.
        if (!scoped) floor_ = start;
        frames_.push_back(start);
        // A block renders as the template's top level does, which never
        // escapes, even inside an autoescape block: so Jinja renders it.
        const bool escaping = std::exchange(autoescape_, false);
        render_body(node.branches.front().body);
        autoescape_ = escaping;
        bindings_.resize(start);
        frames_.pop_back();
        floor_ = saved_floor;
    }

    // An autoescape block is a scope of its own, as in Jinja.
    void render_autoescape(const Node& node) {
        const std::size_t start = bindings_.size();
        frames_.push_back(start);
        const bool escaping = std::exchange(autoescape_, node.details->escapes);
        render_body(node.branches.front().body);
        autoescape_ = escaping;
        bindings_.resize(start);
        frames_.pop_back();
    }

    // Gives the items as a list of the loop's own. The expression serves only to name the value in
    // an error and may be null.
    std::vector<Value> loop_items(const Value& iterable, std::size_t line, const Expr* expression) {
        if (iterable.is_undefined() && !iterable.is_lenient_undefined()) undefined(iterable, line);
        if (auto count = item_count(iterable)) check_item_count(*count, site(line));
        auto items = iteration_items(iterable);
        if (!items) {
            const std::string what = expression ? subject(*expression) : "the value";
            invalid(line, fmt::format("{} is {} and cannot be iterated", what, kind_phrase(iterable)));
        }
        return std::move(*items);
    }

    void render_loop(const Node& node, const Value& iterable, std::size_t line, std::size_t depth0) {
        // In a recursive call the items come from the argument, not from the for block's
        // expression, so the expression must not be named in an error there; null makes
        // loop_items() say "the value".
        std::vector<Value> items = loop_items(iterable, line, depth0 == 0 ? node.expression.get() : nullptr);
        const Target& target = node.targets.front();
        const std::size_t start = bindings_.size();
        frames_.push_back(start);
        if (node.details && node.details->loop_filter) {
            const Expr& loop_filter = *node.details->loop_filter;
            std::vector<Value> kept;
            // The filter runs over the whole list before the body sees any item, so loop counts
            // the kept items alone: from [1, 2, 3, 4] with a filter for even numbers, length is 2
            // and the 4 has index 2. 'loop' of this block is not bound yet, so a filter that names
            // it finds an outer one or none.
            for (Value& item : items) {
                charge(node.line);
                assign(target, item);
                Value keep = eval(loop_filter);
                if (truth(keep, loop_filter.line)) kept.push_back(std::move(item));
                bindings_.resize(start);
            }
            items = std::move(kept);
        }
        if (items.empty()) {
            // The frame is closed before the else body runs, so that body does not see the loop's
            // target, and what it sets lands in the enclosing scope. It runs both for an empty
            // list and for one the filter emptied.
            bindings_.resize(start);
            frames_.pop_back();
            render_body(node.else_body);
            return;
        }
        // Has to be owned by a shared pointer: Loop::attribute() calls shared_from_this(), and a
        // template may keep the loop, or a function taken from it, after the block has ended.
        auto loop = std::make_shared<Loop>(*this, node, std::move(items), depth0);
        const Value loop_value = Value::object(loop);
        const std::vector<Node>& body = node.branches.front().body;
        for (std::size_t i = 0; i < loop->items().size(); ++i) {
            charge(node.line);
            loop->set_index(i);
            assign(target, loop->items()[i]);
            bindings_.emplace_back("loop", loop_value);
            render_body(body);
            // Each pass starts from an empty frame, so a name set in the body is gone for the next
            // item. A template that counts across items needs a namespace, which is changed in
            // place.
            bindings_.resize(start);
        }
        frames_.pop_back();
    }

    // ---- expressions ----

    Value eval(const Expr& e) {
        charge(e.line);
        switch (e.kind) {
            case ExprKind::literal: return Value::view(e.literal);
            case ExprKind::name: return lookup(e.name);
            case ExprKind::attribute: {
                const Expr& object = *e.operands[0];
                Value base = eval(object);
                return get_attribute(base, e.name, Subject(object), site(object.line));
            }
            case ExprKind::item: {
                const Expr& object = *e.operands[0];
                // Both the base and the key are computed before the base is tested, so an error in
                // the key is reported first.
                Value base = eval(object);
                Value key = eval(*e.operands[1]);
                if (base.is_undefined()) undefined(base, object.line);
                return get_item(base, key, Subject(object), site(e.operands[1]->line));
            }
            case ExprKind::slice: return slice(e);
            case ExprKind::negate: {
                Value operand = eval(*e.operands[0]);
                if (operand.is_undefined()) undefined(operand, e.operands[0]->line);
                return negate(operand, site(e.line));
            }
            case ExprKind::unary_plus: {
                Value operand = eval(*e.operands[0]);
                if (operand.is_undefined()) undefined(operand, e.operands[0]->line);
                return unary_plus(operand, site(e.line));
            }
            case ExprKind::binary: {
                Value left = eval(*e.operands[0]);
                if (left.is_undefined()) undefined(left, e.operands[0]->line);
                // A tuple after % is the format's arguments, which may be
                // anything a value can be, undefined ones included.
                if (e.name == "%" && e.operands[1]->kind == ExprKind::tuple && left.is_json() &&
                    left.json().is_string()) {
                    std::vector<Value> arguments;
                    for (const ExprPtr& operand : e.operands[1]->operands) arguments.push_back(eval(*operand));
                    return percent_format(left, std::move(arguments), true, site(e.line));
                }
                Value right = eval(*e.operands[1]);
                // A text's % takes an undefined argument until it converts it.
                const bool formats = e.name == "%" && left.is_json() && left.json().is_string();
                if (right.is_undefined() && !formats) undefined(right, e.operands[1]->line);
                return binary_operation(e.name, left, right, site(e.line));
            }
            case ExprKind::concat: return concat(e);
            case ExprKind::compare: return comparison(e);
            // The result is an operand, not a boolean, and the right one is computed only when the
            // left does not decide. A check that a name is defined can thus guard its use on the
            // right.
            case ExprKind::logical_and: {
                Value left = eval(*e.operands[0]);
                if (!truth(left, e.operands[0]->line)) return left;
                return eval(*e.operands[1]);
            }
            case ExprKind::logical_or: {
                Value left = eval(*e.operands[0]);
                if (truth(left, e.operands[0]->line)) return left;
                return eval(*e.operands[1]);
            }
            case ExprKind::logical_not: {
                Value operand = eval(*e.operands[0]);
                return Value::of(!truth(operand, e.operands[0]->line));
            }
            // The operands are stored as value, condition and else part, so the condition is the
            // second one although it is computed first. Only the chosen part is computed.
            case ExprKind::conditional: {
                Value condition = eval(*e.operands[1]);
                if (truth(condition, e.operands[1]->line)) return eval(*e.operands[0]);
                if (e.operands.size() > 2) return eval(*e.operands[2]);
                return Value::lenient_undefined("the inline if has no else part and its condition is false");
            }
            case ExprKind::filter: {
                Value input = eval(*e.operands[0]);
                return apply_filter(*e.filter, input, evaluate_arguments(e, 1), site(e.line));
            }
            case ExprKind::test: {
                Value input = eval(*e.operands[0]);
                // The comparison with negated flips the answer for "is not": a test that holds,
                // true, against negated, true, gives false.
                return Value::of(apply_test(*e.test, input, evaluate_arguments(e, 1), site(e.line)) != e.negated);
            }
            case ExprKind::call: {
                Value callee = eval(*e.operands[0]);
                return invoke(callee, e, evaluate_arguments(e, 1));
            }
            case ExprKind::list:
            case ExprKind::tuple: {
                std::vector<Value> elements;
                elements.reserve(e.operands.size());
                for (const ExprPtr& operand : e.operands) elements.push_back(eval(*operand));
                return e.kind == ExprKind::tuple ? make_tuple(elements, site(e.line))
                                                 : make_list(elements, site(e.line));
            }
            case ExprKind::dict: return dict(e);
            // Set only while filtered() runs, so this kind of expression may stand only in the
            // filter chain of a block.
            case ExprKind::block_input: return *block_input_;
        }
        invalid(e.line, "unsupported expression");
    }

    // ~ joins the texts of its parts; where output is escaped and a part is
    // marked safe, the others are escaped and the whole is safe, as Jinja's
    // markup_join does.
    Value concat(const Expr& e) {
        std::vector<Value> parts;
        bool any_markup = false;
        for (const ExprPtr& operand : e.operands) {
            parts.push_back(eval(*operand));
            // Called for its checks alone, so that an undefined part or an object fails at its own
            // line before any text is joined. Lenient undefined parts are let through and add
            // nothing.
            if (!parts.back().is_lenient_undefined()) need(parts.back(), *operand);
            any_markup = any_markup || parts.back().is_markup();
        }
        const bool markup = autoescape_ && any_markup;
        const CallSite here = site(e.line);
        // Room for the texts joined as they are: a text grown by a short
        // part after a long one would otherwise take twice its size.
        std::size_t room = 0;
        for (const Value& part : parts) {
            if (part.is_json() && part.json().is_string()) room += part.json().get_ref<const std::string&>().size();
        }
        std::string text;
        // Capped at the bound so that a large sum does not reserve more than may be made. The room
        // is an estimate: it leaves out parts that are not texts and what escaping adds.
        text.reserve(std::min(room, here.max_bytes()));
        for (const Value& part : parts) {
            if (part.is_lenient_undefined()) continue;
            // With escaping on, joining a marked text and the plain text "a < b" escapes the "<"
            // of the plain one and marks the whole, so print() does not escape it a second time.
            if (markup && !part.is_markup()) {
                const Json& json = part.json();
                if (json.is_string()) append_within(text, json.get_ref<const std::string&>(), true, here);
                else append_within(text, printed_within(json, here), true, here);
            } else {
                append_printed_within(text, part.json(), here);
            }
        }
        return Value::of(std::move(text)).with_markup(markup);
    }

    static Value make_tuple(const std::vector<Value>& elements, const CallSite& site) {
        return make_list(elements, site).with_shape(Value::Shape::tuple);
    }

    Value dict(const Expr& e) {
        const CallSite here = site(e.line);
        std::vector<std::pair<std::string, Value>> entries;
        // Keys and values alternate in the operands: 0 and 1 make the first entry, 2 and 3 the
        // second.
        for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
            Value key_value = eval(*e.operands[i]);
            const Json& key = need(key_value, *e.operands[i]);
            if (key.is_array() || key.is_object())
                invalid(
                    e.operands[i]->line,
                    fmt::format("a mapping key must be a string, a number, a boolean or none, not {}", type_name(key)));
            Value member = eval(*e.operands[i + 1]);
            storable(member, site(e.operands[i + 1]->line));
            // The key's text is copied here, before the bound sees it: it
            // is no longer than its value, which was within the bound.
            entries.emplace_back(key.is_string() ? key.get<std::string>() : printed(key), std::move(member));
        }
        const Extent extent = mapping_extent(entries, here);
        Json mapping = Json::object();
        // Assignment lets the last of equal keys win: {'a': 1, 'a': 2} gives 2. Since keys that
        // are not strings were turned into their printed text, a number and a string that print
        // alike are one key as well.
        for (auto& [key, member] : entries) mapping[std::move(key)] = member.json();
        return Value::of(std::move(mapping), extent);
    }

    Value slice(const Expr& e) {
        const Expr& object = *e.operands[0];
        Value base = eval(object);
        // The object is followed by three operands, one for each bound, and a null one means the
        // bound was left out. It stays unset, which get_slice() can tell apart from a bound that
        // was written and came out as none.
        std::optional<Value> bounds[3];
        for (std::size_t i = 0; i < 3; ++i) {
            if (e.operands[i + 1]) bounds[i] = eval(*e.operands[i + 1]);
        }
        if (base.is_undefined()) undefined(base, object.line);
        return get_slice(base, bounds[0], bounds[1], bounds[2], Subject(object), site(e.line));
    }

    // Handles chains with one operator fewer than operands. In 1 < x < 5 the first step compares 1
    // with x, then x moves to the left for the comparison with 5, so x is computed once. The first
    // false step ends the chain, and the operands after it are not computed.
    Value comparison(const Expr& e) {
        const CallSite here = site(e.line);
        Value left = eval(*e.operands[0]);
        for (std::size_t i = 0; i < e.operators.size(); ++i) {
            Value right = eval(*e.operands[i + 1]);
            const std::string& op = e.operators[i];
            const bool membership = op == "in" || op == "not in";
            // An undefined value looked for in nothing is nowhere, as in Jinja.
            if (!membership && left.is_undefined() && !left.is_lenient_undefined())
                undefined(left, e.operands[i]->line);
            if (right.is_undefined() && !right.is_lenient_undefined()) undefined(right, e.operands[i + 1]->line);
            bool result = false;
            if (op == "in") result = contains(left, right, here);
            else if (op == "not in") result = !contains(left, right, here);
            else result = compare(op, left, right, here);
            if (!result) return Value::of(false);
            left = std::move(right);
        }
        return Value::of(true);
    }

    // The arguments of a filter, test or call from its operands: positional
    // ones, keywords, and those spread from a list (*) or a mapping (**).
    Arguments evaluate_arguments(const Expr& e, std::size_t first) {
        Arguments arguments;
        for (std::size_t i = first; i < e.operands.size(); ++i) {
            const Expr& operand = *e.operands[i];
            const std::string& name = e.argument_names[i - first];
            Value value = eval(operand);
            if (name.empty()) {
                arguments.positional.push_back(std::move(value));
            } else if (name == "*") {
                if (value.is_undefined()) undefined(value, operand.line);
                if (auto count = item_count(value)) check_item_count(*count, site(operand.line));
                auto items = iteration_items(value);
                if (!items)
                    invalid(operand.line, fmt::format("{} cannot be spread into arguments", kind_phrase(value)));
                for (Value& item : *items) arguments.positional.push_back(std::move(item));
            } else if (name == "**") {
                const Json& mapping = need(value, operand);
                if (!mapping.is_object())
                    invalid(operand.line, fmt::format("only a mapping can be spread into keyword arguments, not {}",
                                                      kind_phrase(mapping)));
                check_item_count(mapping.size(), site(operand.line));
                for (auto it = mapping.begin(); it != mapping.end(); ++it) {
                    site(operand.line).charge_made(it.key().size());
                    arguments.keywords.emplace_back(it.key(), value.child(*it));
                }
            } else {
                arguments.keywords.emplace_back(name, std::move(value));
            }
        }
        return arguments;
    }

    // The callee's value must live through the call, because a macro's body runs with views of
    // names the macro owns. A call on an undefined attribute gets a fuller message, as it is most
    // likely an attempt to use a Python method.
    Value invoke(const Value& callee, const Expr& call, Arguments arguments) {
        const Expr& target = *call.operands[0];
        if (callee.is_undefined()) {
            // A method of a value: Python's methods are not part of the language here.
            if (target.kind == ExprKind::attribute && !callee.is_lenient_undefined()) {
                raise(TemplateErrorKind::undefined_value,
                      callee.undefined_reason() + " (values have no methods here; the filters do that work)", name_,
                      target.line);
            }
            undefined(callee, target.line);
        }
        if (!callee.is_object() || !callee.object().is_callable())
            invalid(call.line, fmt::format("{} is not callable", subject(target)));
        // The cast is unchecked and rests on is_callable() being true only for objects derived
        // from Callable.
        auto& function = static_cast<Callable&>(callee.object());
        return function.call(std::move(arguments), site(call.line));
    }

    Runtime runtime_;
    const Json& context_;
    const std::string& name_;
    const TemplateSettings& settings_;
    const std::vector<Node>* top_level_ = nullptr;
    std::string* out_ = nullptr;
    // Names bound by the template, innermost last; each frame starts at an
    // index in `frames_`. Inside a macro only the bindings from `floor_` on
    // and those of the top-level frame are visible.
    std::vector<std::pair<std::string_view, Value>> bindings_;
    // The starts never decrease from one frame to the next, and the first is 0. A frame is closed
    // by cutting bindings_ back to its start and popping it here; doing one without the other
    // would let bind() search the wrong range.
    std::vector<std::size_t> frames_;
    std::size_t floor_ = 0;
    std::size_t call_depth_ = 0;
    // Taken when the renderer is made, so the rendering has to stay on that same thread;
    // render_nodes() does both in one call.
    const std::uintptr_t stack_floor_ = stack_floor();
    // The text of the block whose filters are being computed, set by filtered() and put back by
    // it.
    std::optional<Value> block_input_;
    std::optional<Value> self_;
    // Whether output is escaped at this point. Off at the start; autoescape blocks, macros and
    // named blocks change it for their bodies and then restore it.
    bool autoescape_ = false;
};

// Describes the macro from its node, without calling it; nullopt stands for a name the macro does
// not have.
std::optional<Value> Macro::attribute(std::string_view name) const {
    if (name == "name") return Value::of(name_);
    if (name == "arguments") {
        Json names = Json::array();
        for (const Parameter& parameter : node_.details->parameters) names.push_back(parameter.name);
        return Value::of(std::move(names), Extent{1, 1 + node_.details->parameters.size()});
    }
    if (name == "catch_varargs") return Value::of(node_.details->uses_varargs);
    if (name == "catch_kwargs") return Value::of(node_.details->uses_kwargs);
    if (name == "caller") return Value::of(node_.details->uses_caller);
    return std::nullopt;
}

Value Macro::call(Arguments arguments, const CallSite& site) {
    return renderer_.call_macro(*this, std::move(arguments), site);
}

// Computed from index_ when asked. On the second of three items index_ is 1, so index is 2,
// revindex 3 - 1 = 2 and revindex0 3 - 1 - 1 = 1. The index stays below the length, so these
// unsigned differences cannot wrap.
std::optional<Value> Loop::attribute(std::string_view name) const {
    const std::size_t length = items_.size();
    if (name == "index") return Value::of(index_ + 1);
    if (name == "index0") return Value::of(index_);
    if (name == "revindex") return Value::of(length - index_);
    if (name == "revindex0") return Value::of(length - index_ - 1);
    if (name == "first") return Value::of(index_ == 0);
    if (name == "last") return Value::of(index_ + 1 == length);
    if (name == "length") return Value::of(length);
    if (name == "depth") return Value::of(depth0_ + 1);
    if (name == "depth0") return Value::of(depth0_);
    if (name == "previtem") {
        // Tested before the subtraction, which would wrap at index 0. The undefined value lets a
        // template ask whether there is a previous item, and fails only if it is used as data.
        if (index_ == 0) return Value::undefined("there is no previous item");
        return items_[index_ - 1];
    }
    if (name == "nextitem") {
        if (index_ + 1 >= length) return Value::undefined("there is no next item");
        return items_[index_ + 1];
    }
    // The functions below keep the loop alive by holding it, even if they are stored and called
    // after the block has ended. The const is cast away because changed() writes to the loop,
    // while this method is const.
    auto self = std::const_pointer_cast<Loop>(shared_from_this());
    if (name == "cycle") {
        return Value::object(std::make_shared<Function>("cycle", [self](Arguments arguments, const CallSite& site) {
            if (!arguments.keywords.empty()) invalid(site, "loop.cycle() takes no keyword arguments");
            if (arguments.positional.empty()) invalid(site, "loop.cycle() needs at least one item");
            // The index is read at the call, not when the function was fetched. At index0 4 with
            // three items, 4 % 3 = 1 picks the second. The empty list was refused above, since it
            // would divide by zero.
            return arguments.positional[self->index_ % arguments.positional.size()];
        }));
    }
    if (name == "changed") {
        return Value::object(std::make_shared<Function>("changed", [self](Arguments arguments, const CallSite& site) {
            if (!arguments.keywords.empty()) invalid(site, "loop.changed() takes no keyword arguments");
            // The first call finds nothing remembered and so reports a change, as does a different
            // number of arguments. For the values 1, 1, 2 in turn the answers are true, false,
            // true. The memory belongs to the loop, so two calls to changed() in one body compare
            // with each other's values.
            bool same = self->last_changed_ && self->last_changed_->size() == arguments.positional.size();
            for (std::size_t i = 0; same && i < arguments.positional.size(); ++i)
                same = compare("==", (*self->last_changed_)[i], arguments.positional[i], site);
            if (same) return Value::of(false);
            const bool holds_object = std::any_of(arguments.positional.begin(), arguments.positional.end(),
                                                  [](const Value& value) { return value.is_object(); });
            // Only a loop that remembers an object can end up holding itself, so only such a loop
            // is registered to be emptied. std::exchange() makes that happen once for each loop.
            if (holds_object && !std::exchange(self->changeable_, true)) site.runtime.made_changeable(self);
            self->last_changed_ = std::move(arguments.positional);
            return Value::of(true);
        }));
    }
    return std::nullopt;
}

Value Loop::call(Arguments arguments, const CallSite& site) {
    if (!node_.details || !node_.details->recursive)
        invalid(site, "the loop is not recursive: mark it 'recursive' to call it");
    if (!arguments.keywords.empty() || arguments.positional.size() != 1)
        invalid(site, "the loop takes one list to render its body for");
    // Passing the node runs the same body, target, filter and else part for the new list, under a
    // new Loop with its own index and memory for changed().
    return renderer_.call_loop(node_, arguments.positional.front(), depth0_ + 1, site.line);
}

}  // namespace

// The renderer lives for this one call, so what it refers to, the nodes included, needs to last no
// longer than that. No state passes from one rendering to the next.
std::string render_nodes(const std::vector<Node>& nodes, const Json& context, const std::string& name,
                         const TemplateSettings& settings, std::stop_token stop) {
    return Renderer(context, name, settings, std::move(stop)).run(nodes);
}

}  // namespace installer_commons::platform::templating::detail

#pragma once
// The compiled form of a template: statements holding expressions. Internal
// to the template engine.

#include "commons/platform/templating/value.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace installer_commons::platform::templating::detail {

struct FilterSpec;
struct TestSpec;

enum class ExprKind {
    literal,     // literal
    name,        // name
    attribute,   // operands[0].name
    item,        // operands[0][operands[1]]
    slice,       // operands[0][operands[1]:operands[2]:operands[3]]; absent bounds are null
    negate,      // -operands[0]
    unary_plus,  // +operands[0]
    binary,      // operands[0] name operands[1]; name is + - * / // % **
    concat,      // operands joined by ~
    compare,     // operands[0] operators[0] operands[1] operators[1] operands[2] ...
    logical_and,
    logical_or,
    logical_not,
    conditional,  // operands[0] if operands[1] else operands[2] (else optional)
    filter,       // operands[0] | filter(operands[1..]); argument_names parallel to the arguments
    test,         // operands[0] is [not] test(operands[1..]); argument_names parallel to the arguments
    call,         // operands[0](operands[1..]); argument_names parallel to the arguments
    list,
    tuple,
    dict,         // keys and values alternate
    block_input,  // the rendered body that a filter block or a set block passes to its filters
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    ExprKind kind;
    std::size_t line = 0;
    std::size_t depth = 1;  // height of the subtree, bounded by the nesting limit
    Json literal;
    std::string name;
    std::vector<ExprPtr> operands;
    std::vector<std::string> operators;  // compare
    // filter, test and call: "" for a positional argument, the keyword of a
    // keyword argument, "*" and "**" for arguments spread from a list or a
    // mapping.
    std::vector<std::string> argument_names;
    bool negated = false;  // test
    const FilterSpec* filter = nullptr;
    const TestSpec* test = nullptr;
};

// Where a value is stored: a name, a namespace's attribute
// (`ns.attribute`), or a tuple of targets the value is unpacked into.
struct Target {
    std::size_t line = 0;
    std::string name;
    std::string attribute;
    bool is_tuple = false;
    std::vector<Target> elements;
};

struct Parameter {
    std::string name;
    ExprPtr default_value;  // null when the parameter has none
};

enum class NodeKind {
    text,
    output,  // an expression printed
    if_block,
    for_block,
    set,           // target = expression
    set_block,     // target = the rendered body through `expression`'s filters (null for none)
    with_block,    // targets = expressions, visible in the body only
    filter_block,  // the rendered body through `expression`'s filters
    macro,         // a macro named `name`
    call_block,    // `expression` called with the body as its caller
    named_block,   // a block named `name`, rendered in place
    autoescape,    // the body, its output escaped or not as `escapes` says
    unsupported,   // a tag that needs what this engine has not: fails with `name` when rendered
};

struct Node;

struct Branch {
    ExprPtr condition;  // null for the body of a for block
    std::vector<Node> body;
};

// What only some statements have, kept apart so that the common ones (text,
// output, if, for) stay small: a large template holds many of them.
struct NodeDetails {
    std::vector<ExprPtr> expressions{};   // with: the values
    ExprPtr loop_filter{};                // for ... if condition
    bool recursive = false;               // for ... recursive
    bool scoped = false;                  // block ... scoped
    bool required = false;                // block ... required
    bool escapes = false;                 // autoescape true
    std::vector<Parameter> parameters{};  // macro; the caller of a call block
    // A macro's or caller's use of the names varargs, kwargs and caller,
    // which decides whether it takes further arguments.
    bool uses_varargs = false;
    bool uses_kwargs = false;
    bool uses_caller = false;
};

struct Node {
    NodeKind kind;
    std::size_t line = 0;
    std::string name{};             // text; the name of a macro or block; the message of an unsupported tag
    ExprPtr expression{};           // output; set; the iterable of a for block; the call of a call block; block filters
    std::vector<Target> targets{};  // for, set, set_block: one; with: one a value
    std::vector<Branch> branches{};  // if: if and elif branches; for, macros, blocks and call blocks: their body
    std::vector<Node> else_body{};
    std::unique_ptr<NodeDetails> details{};

    NodeDetails& more() {
        if (!details) details = std::make_unique<NodeDetails>();
        return *details;
    }
};

// The expression as a reader would write it when it is a path of names,
// attributes and literal subscripts ("values.global", "x['a-b'][0]"), else
// empty.
std::string describe(const Expr& expr);
// For error texts: the quoted path, or "the value".
std::string subject(const Expr& expr);

}  // namespace installer_commons::platform::templating::detail

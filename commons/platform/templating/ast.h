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
    negate,      // -operands[0]
    unary_plus,  // +operands[0]
    binary,      // operands[0] name operands[1]; name is + - * / // %
    concat,      // operands joined by ~
    compare,     // operands[0] operators[0] operands[1] operators[1] operands[2] ...
    logical_and,
    logical_or,
    logical_not,
    conditional,  // operands[0] if operands[1] else operands[2] (else optional)
    filter,       // operands[0] | filter(operands[1..]); argument_names parallel to the arguments
    test,         // operands[0] is [not] test
    call,         // operands[0](operands[1..]); argument_names parallel to the arguments
    list,
    dict,  // keys and values alternate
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
    std::vector<std::string> operators;       // compare
    std::vector<std::string> argument_names;  // filter and call: "" for a positional argument
    bool negated = false;                     // test
    const FilterSpec* filter = nullptr;
    const TestSpec* test = nullptr;
};

enum class NodeKind { text, output, if_block, for_block };

struct Node;

struct Branch {
    ExprPtr condition;  // null for the body of a for block
    std::vector<Node> body;
};

struct Node {
    NodeKind kind;
    std::size_t line = 0;
    std::string text{};              // text
    ExprPtr expression{};            // output; the iterable of a for block
    std::string target{};            // for: the loop variable
    std::vector<Branch> branches{};  // if: if and elif branches; for: its body
    std::vector<Node> else_body{};
};

// The expression as a reader would write it when it is a path of names,
// attributes and literal subscripts ("values.global", "x['a-b'][0]"), else
// empty.
std::string describe(const Expr& expr);
// For error texts: the quoted path, or "the value".
std::string subject(const Expr& expr);

}  // namespace installer_commons::platform::templating::detail

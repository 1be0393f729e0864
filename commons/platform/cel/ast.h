#pragma once
// The parsed form of an expression; shared by the parser and the evaluator,
// not part of the evaluator's public surface.

#include "commons/platform/cel/cel_error.h"
#include "commons/platform/cel/value.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace installer_commons::platform::cel::detail {

enum class NodeKind {
    literal,        // value
    identifier,     // name; absolute when written with a leading "."
    select,         // children[0].name
    has,            // has(children[0].name): a select that tests presence
    index,          // children[0][children[1]]
    call,           // name(args) or children[0].name(args) with receiver
    list,           // [children...]
    map,            // {children[0]: children[1], ...}
    conditional,    // children[0] ? children[1] : children[2]
    logical_and,    // children[0] && children[1] && ...
    logical_or,     // children[0] || children[1] || ...
    binary,         // children[0] op children[1]
    unary,          // op children[0]
    comprehension,  // children[0].macro(name, children[1] [, children[2]])
};

enum class Operator {
    add,
    subtract,
    multiply,
    divide,
    modulo,
    equal,
    not_equal,
    less,
    less_equal,
    greater,
    greater_equal,
    in,
    negate,
    logical_not
};

enum class Macro { all, exists, exists_one, map, map_filter, filter };

struct Evaluation;

// The evaluated arguments of a call, each where the evaluator holds it: most
// are borrowed from the data or the expression rather than copied.
class Arguments {
public:
    Arguments(const Value* const* values, std::size_t count) : values_(values), count_(count) {}
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Value& operator[](std::size_t i) const { return *values_[i]; }

private:
    const Value* const* values_;
    std::size_t count_;
};

// A function of the environment, resolved once when the expression is parsed.
using NodeFunction = std::expected<Value, CelError> (*)(Evaluation& evaluation, const Value* receiver, Arguments args);

struct Node {
    NodeKind kind = NodeKind::literal;
    Operator op = Operator::add;
    Macro macro = Macro::all;
    bool receiver_call = false;  // call: children[0] is the receiver
    bool absolute = false;       // identifier: ".name" skips comprehension variables
    // Resolved by the parser, so that evaluation compares no names.
    // identifier: the slot of the comprehension variable it names (the
    // nesting of that comprehension among those around it), or -1.
    int variable = -1;
    bool names_data = false;   // identifier: `data`, unless a comprehension variable of that name hides it
    bool names_type = false;   // select: Timestamp or Duration, which may end google.protobuf.Timestamp
    std::size_t position = 0;  // byte offset in the source
    std::size_t depth = 1;     // 1 + the deepest child's depth
    std::string name;
    Value value;                      // literal: the value; identifier: a type name's value
    NodeFunction function = nullptr;  // call: null when the environment has no function of that name
    std::vector<std::unique_ptr<Node>> children;
};

using NodePtr = std::unique_ptr<Node>;

// The operator's name as errors show it: "_+_", "!_", "@in".
const char* operator_name(Operator op);

}  // namespace installer_commons::platform::cel::detail

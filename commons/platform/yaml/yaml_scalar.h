#pragma once
// How a plain scalar reads when no field type decides it: the YAML 1.2 core
// schema (null, boolean, integer, floating-point number, else text), and how a
// node is described in an "invalid type" message.

#include <cstdint>
#include <string>
#include <string_view>

namespace installer_commons::platform::yaml {

class Node;

struct ScalarValue {
    enum class Kind {
        null,
        boolean,
        unsigned_integer,  // 0 and above
        signed_integer,    // below 0
        big_integer,       // an integer beyond both 64-bit ranges; the node's text holds it
        floating,
        text,
    };
    Kind kind = Kind::text;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;
    std::int64_t signed_integer = 0;
    double floating = 0;
};

// "", "~", "null", "Null", "NULL".
bool is_null_text(std::string_view text);

// The core schema's reading of a plain scalar's text. A number of two or more
// digits beginning with 0 (with an optional sign) is a text.
ScalarValue resolve_plain(std::string_view text);

// The reading of a scalar node: quoted and block scalars are texts, a plain one
// is resolved, and a core-schema tag (!!str, !!int, …) decides the kind
// itself. Tags of any other kind are the caller's to handle.
ScalarValue resolve_scalar(const Node& node);

// A null node: a plain scalar with a null text, or one tagged !!null holding
// such a text.
bool is_null(const Node& node);

// What an "invalid type" message shows for a node: "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map", or "enum" for a node with a tag of its own. With
// resolve_plain false a plain scalar shows as the string it was written as.
std::string describe_found(const Node& node, bool resolve_plain = true);
// The same, looking past a tag of the node's own: what a tagged variant's
// content shows.
std::string describe_found_untagged(const Node& node);

// A floating-point number as messages show it: the shortest form that reads
// back, always with a decimal point or an exponent ("1.0", "0.1", "1e+20").
std::string format_float(double value);

}  // namespace installer_commons::platform::yaml

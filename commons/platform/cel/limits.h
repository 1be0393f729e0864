#pragma once
// Bounds that keep an expression from a hostile catalog from exhausting the
// stack or memory of the thread that evaluates it. The defaults are far above
// what a transform over provider data needs.

#include <cstddef>
#include <cstdint>

namespace installer_commons::platform::cel {

struct Limits {
    // Longest expression text accepted by the parser.
    std::size_t max_expression_bytes = 100'000;
    // Deepest nesting of the parsed expression (operators, calls, member
    // chains, literals, comprehensions). Evaluation recurses along it.
    std::size_t max_nesting = 100;
    // Evaluation steps: one per evaluated node and per comprehension
    // iteration, plus one per 8 bytes of every value the evaluation makes (a
    // list element 5, a map entry 16), so that the budget bounds the memory
    // it makes to about 80 MB, and what it reads by what that costs: the
    // pairs of values and the text a comparison walks, a key looked up, a
    // text parsed, a regular expression compiled and matched. At about 10 to
    // 30 ns a unit, the default ends an evaluation within a fraction of a
    // second.
    std::uint64_t max_cost = 10'000'000;
    // Largest string or bytes value an evaluation may make.
    std::size_t max_text_bytes = std::size_t{8} << 20;
    // Largest list or map an evaluation may make.
    std::size_t max_collection_size = 100'000;
};

}  // namespace installer_commons::platform::cel

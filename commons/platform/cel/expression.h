#pragma once
// A parsed expression of the Common Expression Language. Parse once, evaluate
// as often as needed (see evaluator.h); a parsed expression is immutable and
// may be shared between threads.

#include "commons/platform/cel/cel_error.h"
#include "commons/platform/cel/limits.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace installer_commons::platform::cel {

namespace detail {
struct Node;
}

class Expression {
public:
    // Parses `source`. Syntax faults come back as `syntax` errors whose
    // message names the line and column; a text longer than the limit or
    // nested deeper than it as `limit_exceeded`. Macros (has, all, exists,
    // exists_one, map, filter) are expanded here.
    static std::expected<Expression, CelError> parse(std::string_view source, const Limits& limits = {});

    const std::string& source() const { return *source_; }
    const detail::Node& root() const { return *root_; }

private:
    Expression(std::shared_ptr<const std::string> source, std::shared_ptr<const detail::Node> root)
        : source_(std::move(source)), root_(std::move(root)) {}
    std::shared_ptr<const std::string> source_;
    std::shared_ptr<const detail::Node> root_;
};

}  // namespace installer_commons::platform::cel

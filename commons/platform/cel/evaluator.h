#pragma once
// Evaluation of a parsed expression against the one variable the environment
// offers, `data`. Every other identifier, and every function that is not one
// of the standard functions, is an `undeclared_reference` error carrying the
// name. A function's name is resolved before its arguments are evaluated, so
// `foo(data.x)` reports `foo` even when `data.x` would fail.

#include "commons/base/concurrency.h"
#include "commons/platform/cel/cel_error.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/limits.h"
#include "commons/platform/cel/value.h"

#include <expected>
#include <optional>
#include <stop_token>

namespace installer_commons::platform::cel {

// The evaluation context: the value bound to `data`, if any.
class Activation {
public:
    Activation() = default;
    explicit Activation(Value data) : data_(std::move(data)) {}

    void bind_data(Value data) { data_ = std::move(data); }
    const std::optional<Value>& data() const { return data_; }

private:
    std::optional<Value> data_;
};

// A requested `stop` ends the evaluation with a `stopped` error, and the
// `deadline` passed with a `time_limit_exceeded` one, soon after either
// whatever the expression does: both are looked at where the evaluation's
// cost is charged, the first time at its first step.
std::expected<Value, CelError> evaluate(const Expression& expression, const Activation& activation,
                                        const Limits& limits = {}, std::stop_token stop = {},
                                        base::Deadline deadline = base::Deadline::never());

}  // namespace installer_commons::platform::cel

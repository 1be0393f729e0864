#pragma once
// The operators of the language on values, with Python's rules: arithmetic
// on integers (booleans count as 0 and 1) and floats, joining and repeating
// texts and lists, printf-style % on texts, comparisons and `in`. The
// renderer, the sum filter and the comparison tests share them. Internal to
// the template engine.

#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/value.h"

#include <string_view>

namespace installer_commons::platform::templating::detail {

// `left op right` for op one of + - * / // % **. Neither side may be
// undefined.
Value binary_operation(std::string_view op, const Value& left, const Value& right, const CallSite& site);
// -operand, +operand.
Value negate(const Value& operand, const CallSite& site);
Value unary_plus(const Value& operand, const CallSite& site);

// `left op right` for op one of == != < <= > >=. The lenient undefined
// equals only its like and cannot be ordered; the strict undefined is an
// error.
bool compare(std::string_view op, const Value& left, const Value& right, const CallSite& site);
// `needle in haystack`: a text in a text, an element of a list, a key of a
// mapping, an item of a filter's sequence (which is spent up to it).
bool contains(const Value& needle, const Value& haystack, const CallSite& site);

}  // namespace installer_commons::platform::templating::detail

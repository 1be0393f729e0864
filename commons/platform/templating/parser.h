#pragma once
// Turns tokens into the statement tree. Internal to the template engine.

#include "commons/platform/templating/ast.h"
#include "commons/platform/templating/lexer.h"

#include <vector>

namespace installer_commons::platform::templating::detail {

// Throws `TemplateFailure` on a syntax error, an unknown block, filter or
// test, or nesting deeper than the limit.
std::vector<Node> parse(const std::vector<Token>& tokens, const std::string& name, std::size_t nesting_limit);

}  // namespace installer_commons::platform::templating::detail

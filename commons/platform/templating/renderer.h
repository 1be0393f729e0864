#pragma once
// Walks the statement tree and evaluates its expressions against a context.
// Internal to the template engine.

#include "commons/platform/templating/ast.h"
#include "commons/platform/templating/template.h"

#include <stop_token>
#include <string>
#include <vector>

namespace installer_commons::platform::templating::detail {

// Throws `TemplateFailure` when a value is misused (undefined, wrong kind) or
// a size bound is passed, or the stop is requested. `context` is an object or
// null.
std::string render_nodes(const std::vector<Node>& nodes, const Json& context, const std::string& name,
                         const TemplateSettings& settings, std::stop_token stop);

}  // namespace installer_commons::platform::templating::detail

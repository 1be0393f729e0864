#pragma once
// A compiled template of the Jinja-like language this engine speaks (see the
// README beside this file for what it covers). Compile once, render as often
// as needed; a compiled template holds no state between renderings.

#include "commons/platform/templating/template_error.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace installer_commons::platform::templating {

// The six delimiters; the defaults are the usual braces.
struct Delimiters {
    std::string variable_start = "{{";
    std::string variable_end = "}}";
    std::string block_start = "{%";
    std::string block_end = "%}";
    std::string comment_start = "{#";
    std::string comment_end = "#}";
};

struct TemplateSettings {
    Delimiters delimiters;
    // Deepest allowed nesting of blocks, and separately of expressions
    // (parentheses, operators, filters, attribute chains). Keeps hostile
    // templates from exhausting the stack of the thread that compiles or
    // renders them.
    std::size_t nesting_limit = 500;
    // Upper bound on the rendered text and on any single string, list or
    // range made while rendering, so a small template cannot demand
    // unbounded memory.
    std::size_t max_output_bytes = std::size_t{64} << 20;
    std::size_t max_range_length = 100000;
    // Upper bound on the steps of one rendering (a node rendered, a loop
    // iteration, an expression evaluated): nested loops that print nothing
    // would otherwise hold the deployment thread for hours.
    std::size_t max_work_steps = 10'000'000;
    // Wall-clock bound on one rendering, beside the budget: what the budget
    // misjudges (a machine slower than expected, an operation charged too
    // little) still ends. None by default, so that a rendering's outcome
    // depends on its template and context alone.
    std::optional<std::chrono::milliseconds> time_limit;
};

class CompiledTemplate;

class Template {
public:
    // Compiles `source` under `name` (the name every error location shows).
    // Unknown blocks, filters and tests are found here, before any rendering.
    static std::expected<Template, TemplateError> compile(std::string_view source, std::string name,
                                                          const TemplateSettings& settings = {});

    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;
    ~Template();

    // Renders with the members of `context` (an object, or null for none) as
    // the template's names. A stop requested on `stop` ends the rendering
    // with an error, as its time limit does, soon after: the rendering heeds
    // both wherever it charges its budget.
    std::expected<std::string, TemplateError> render(const nlohmann::json& context, std::stop_token stop = {}) const;

    const std::string& name() const;

private:
    explicit Template(std::unique_ptr<CompiledTemplate> compiled);
    std::unique_ptr<CompiledTemplate> compiled_;
};

// Compiles and renders in one call.
std::expected<std::string, TemplateError> render_template(std::string_view source, std::string name,
                                                          const nlohmann::json& context,
                                                          const TemplateSettings& settings = {},
                                                          std::stop_token stop = {});

}  // namespace installer_commons::platform::templating

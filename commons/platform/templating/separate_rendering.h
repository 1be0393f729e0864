#pragma once
// Rendering a template from outside in a process of its own, the template
// renderer (renderer_main.cpp), so that its bounds hold whatever the template
// does: the renderer is ended, with its whole process group, soon after the
// rendering's time limit passes or the caller's stop is requested; its
// memory is capped at renderer_memory_cap; and a crash of the engine ends
// only the renderer. The engine's own bounds still come first inside it: an
// ordinary mistake, or work the engine counts, ends with the engine's error
// and its line. The renderer gets its request over a pipe and nothing else:
// no other descriptor, an empty environment and "/" as its folder.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/secret_text.h"
#include "commons/base/separate_program.h"
#include "commons/platform/templating/template.h"
#include "commons/platform/templating/template_error.h"

namespace installer_commons::platform::templating {

// The renderer is ended this long after the rendering's time limit, so that
// where the engine heeds its own limit its error, with the line, comes first.
inline constexpr std::chrono::milliseconds renderer_time_limit_grace{250};

// The renderer program (find_template_renderer()), and what to call once it
// runs.
using SeparateRendering = base::SeparateProgram;

struct SeparateRenderingOutcome {
    std::expected<std::string, TemplateError> rendered;
    // The renderer's largest resident memory, as far as it was seen.
    std::size_t peak_resident_bytes = 0;
};

// Renders as render_template() does, in a renderer started from `how`. The
// renderer is ended renderer_time_limit_grace after `settings.time_limit`
// (none: no time limit but the engine's budget) and as soon as `stop` is
// requested. Besides the engine's errors, located in the template `name` at
// line 0: stopped, and work_limit naming the time limit, when those ended it;
// memory_limit when it went past its memory cap; size_limit when its answer
// is larger than the engine's output bound allows; and process_failed when it
// could not start, ended by a signal (named) or gave no readable answer.
SeparateRenderingOutcome render_template_separately(std::string_view source, const std::string& name,
                                                    const nlohmann::json& context, const TemplateSettings& settings,
                                                    std::stop_token stop, const SeparateRendering& how);

// The same for a request that encode_request() made of the template, its
// name, settings and context, so that a caller can let go of those before
// the renderer runs.
SeparateRenderingOutcome render_request_separately(base::SecretText request, const std::string& name,
                                                   const TemplateSettings& settings, std::stop_token stop,
                                                   const SeparateRendering& how);

// The renderer beside this program (where the program and the renderer are
// built and shipped together), else, in a test or benchmark program, the one
// of the build tree (base::find_separate_program); none when neither is
// there.
std::optional<std::filesystem::path> find_template_renderer();

}  // namespace installer_commons::platform::templating

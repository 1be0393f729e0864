#include "commons/platform/templating/template.h"

#include "commons/base/debug_format.h"
#include "commons/base/stop_timer.h"
#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/lexer.h"
#include "commons/platform/templating/parser.h"
#include "commons/platform/templating/renderer.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <new>

namespace installer_commons::platform::templating {

class CompiledTemplate {
public:
    std::string name;
    TemplateSettings settings;
    std::vector<detail::Node> nodes;
};

namespace {

std::optional<std::string> delimiter_problem(const Delimiters& d) {
    const std::array<std::pair<const char*, const std::string*>, 6> all{{
        {"variable start", &d.variable_start},
        {"variable end", &d.variable_end},
        {"block start", &d.block_start},
        {"block end", &d.block_end},
        {"comment start", &d.comment_start},
        {"comment end", &d.comment_end},
    }};
    for (const auto& [what, text] : all) {
        if (text->empty()) return fmt::format("the {} delimiter is empty", what);
    }
    if (d.variable_start == d.block_start || d.variable_start == d.comment_start || d.block_start == d.comment_start) {
        return std::string("two opening delimiters are the same");
    }
    return std::nullopt;
}

// Every failure inside the engine leaves it as a value; nothing thrown
// inside crosses this line.
template <typename Body>
auto guarded(const std::string& name, Body&& body) -> std::expected<decltype(body()), TemplateError> {
    try {
        return body();
    } catch (const detail::TemplateFailure& failure) {
        return std::unexpected(failure.error);
    } catch (const std::bad_alloc&) {
        return std::unexpected(TemplateError{TemplateErrorKind::size_limit, "out of memory", name, 0});
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(TemplateError{TemplateErrorKind::invalid_operation, error.what(), name, 0});
    }
}

// Every rendering's time limit, kept by one thread for all of them.
base::StopTimer& rendering_time_limits() {
    // Never destroyed: the program may end while a rendering is still ending.
    static auto* timer = new base::StopTimer();
    return *timer;
}

}  // namespace

Template::Template(std::unique_ptr<CompiledTemplate> compiled) : compiled_(std::move(compiled)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

const std::string& Template::name() const { return compiled_->name; }

std::expected<Template, TemplateError> Template::compile(std::string_view source, std::string name,
                                                         const TemplateSettings& settings) {
    if (auto problem = delimiter_problem(settings.delimiters)) {
        return std::unexpected(TemplateError{TemplateErrorKind::invalid_settings, *problem, name, 0});
    }
    if (settings.nesting_limit == 0) {
        return std::unexpected(
            TemplateError{TemplateErrorKind::invalid_settings, "the nesting limit is zero", name, 0});
    }
    // Line ends are read as "\n" whatever the file used (CR LF or a lone CR),
    // in the text and in string literals alike, so a template written on
    // another system renders the same YAML.
    std::string normalised;
    if (source.find('\r') != std::string_view::npos) {
        normalised.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] != '\r') {
                normalised += source[i];
                continue;
            }
            normalised += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        }
        source = normalised;
    }
    // Exactly one trailing newline of the template is dropped, so that a
    // template file's final line break does not end up in the output.
    if (source.ends_with('\n')) source.remove_suffix(1);

    auto compiled = std::make_unique<CompiledTemplate>();
    compiled->name = std::move(name);
    compiled->settings = settings;
    auto parsed = guarded(compiled->name, [&] {
        auto tokens = detail::tokenize(source, compiled->settings.delimiters, compiled->name);
        return detail::parse(tokens, compiled->name, compiled->settings.nesting_limit);
    });
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    compiled->nodes = std::move(*parsed);
    return Template(std::move(compiled));
}

std::expected<std::string, TemplateError> Template::render(const nlohmann::json& context, std::stop_token stop) const {
    if (!context.is_object() && !context.is_null()) {
        return std::unexpected(TemplateError{
            TemplateErrorKind::invalid_operation,
            fmt::format("the context must be a mapping, not {}", detail::type_name(context)), compiled_->name, 0});
    }
    const TemplateSettings& settings = compiled_->settings;
    if (!settings.time_limit) {
        return guarded(compiled_->name, [&] {
            return detail::render_nodes(compiled_->nodes, context, compiled_->name, settings, std::move(stop));
        });
    }
    // The rendering heeds one stop, which the caller's stop and the time
    // limit both request.
    std::stop_source ended;
    std::stop_callback forward(stop, [&ended] { ended.request_stop(); });
    const base::StopTimer::Alarm alarm =
        rendering_time_limits().arm(base::Deadline::after(*settings.time_limit), ended);
    auto rendered = guarded(compiled_->name, [&] {
        return detail::render_nodes(compiled_->nodes, context, compiled_->name, settings, ended.get_token());
    });
    if (!rendered && rendered.error().kind == TemplateErrorKind::stopped && alarm.rang() && !stop.stop_requested()) {
        rendered.error().kind = TemplateErrorKind::work_limit;
        rendered.error().detail =
            fmt::format("rendering takes more than the time limit of {}", base::limit_text(*settings.time_limit));
    }
    return rendered;
}

std::expected<std::string, TemplateError> render_template(std::string_view source, std::string name,
                                                          const nlohmann::json& context,
                                                          const TemplateSettings& settings, std::stop_token stop) {
    auto compiled = Template::compile(source, std::move(name), settings);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return compiled->render(context, std::move(stop));
}

}  // namespace installer_commons::platform::templating

#include "commons/engine/catalog/catalog_rendering.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/config/domain_validation.h"
#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/values_assembly.h"
#include "commons/platform/templating/renderer_protocol.h"
#include "commons/platform/templating/separate_rendering.h"
#include "commons/platform/templating/template.h"

namespace installer_commons::engine::catalog {
namespace {

namespace templating = platform::templating;
using nlohmann::json;

constexpr std::string_view log_target = "installer_commons::executors::tasks::product::catalog_rendering";

// ---- Template tags through the YAML writer ---------------------------------
//
// The template is the YAML text of the catalog, and the writer quotes and
// escapes strings so they read back as written: a '"' or '\' inside a tag
// (x["secret-providers"], a string literal with an escape) would reach the
// engine as \" or \\ and no longer be the expression the catalog author
// wrote. So before writing, every tag inside a string is swapped for a
// placeholder made only of characters no quoting style changes, and after
// writing the tags are put back verbatim. What the engine prints in their
// place then lands inside the quoted scalar, exactly as if the writer had
// left the tag alone.

struct Tag {
    std::string text;
    // The text ended before the tag's closing delimiter; rendering fails at
    // the tag's line rather than letting the engine read on into the YAML
    // that follows the string.
    bool unterminated = false;
    std::string_view closing;
    bool comment = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One past the closing delimiter of the variable or block tag whose body
// starts at `from`, found the way the engine's lexer finds it: string literals
// are skipped and the delimiter counts only where every bracket opened inside
// the tag is closed (so x[y[0]] is one expression). npos when the text ends
// first.
std::size_t expression_tag_end(std::string_view text, std::size_t from, std::string_view closing) {
    std::vector<char> open_brackets;
    std::size_t at = from;
    while (at < text.size()) {
        char c = text[at];
        if (is_space(c)) {
            ++at;
            continue;
        }
        if (open_brackets.empty()) {
            if (c == '-' && text.substr(at + 1, closing.size()) == closing) return at + 1 + closing.size();
            if (text.substr(at, closing.size()) == closing) return at + closing.size();
        }
        if (c == '\'' || c == '"') {
            ++at;
            while (at < text.size() && text[at] != c) at += text[at] == '\\' ? 2 : 1;
            if (at >= text.size()) return std::string_view::npos;
            ++at;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            open_brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        } else if ((c == ')' || c == ']' || c == '}') && !open_brackets.empty() && open_brackets.back() == c) {
            // A stray closer is left to the engine, which names it.
            open_brackets.pop_back();
        }
        ++at;
    }
    return std::string_view::npos;
}

class TagShelter {
public:
    // `texts` are every key and string of the value to be written; the
    // placeholder marker is chosen so that none of them contains it.
    explicit TagShelter(const std::vector<std::string_view>& texts) {
        for (unsigned attempt = 0;; ++attempt) {
            marker_ = fmt::format("tmpltag{}", attempt);
            bool clash = std::any_of(texts.begin(), texts.end(), [&](std::string_view text) {
                return text.find(marker_) != std::string_view::npos;
            });
            if (!clash) break;
        }
        opening_ = "@@" + marker_ + "-";
    }

    // The text with each of its tags replaced by a placeholder; texts
    // without tags come back unchanged.
    std::string shelter(std::string_view text) {
        std::string out;
        std::size_t at = 0;
        for (;;) {
            auto [start, closing, comment] = next_opening(text, at);
            if (start == std::string_view::npos) break;
            out.append(text.substr(at, start - at));
            std::size_t body = start + 2;
            std::size_t end = comment ? text.find(closing, body) : expression_tag_end(text, body, closing);
            if (comment && end != std::string_view::npos) end += closing.size();
            bool unterminated = end == std::string_view::npos;
            if (unterminated) end = text.size();
            out += fmt::format("{}{}@@", opening_, tags_.size());
            tags_.push_back(Tag{std::string(text.substr(start, end - start)), unterminated, closing, comment});
            at = end;
        }
        if (at == 0) return std::string(text);
        out.append(text.substr(at));
        return out;
    }

    // The written text with every placeholder replaced by its tag.
    std::expected<std::string, templating::TemplateError> restore(std::string_view written) const {
        std::string out;
        std::size_t at = 0;
        for (;;) {
            std::size_t found = written.find(opening_, at);
            if (found == std::string_view::npos) break;
            out.append(written.substr(at, found - at));
            std::size_t digits = found + opening_.size();
            std::size_t index = 0;
            std::size_t end = digits;
            while (end < written.size() && written[end] >= '0' && written[end] <= '9') {
                index = index * 10 + static_cast<std::size_t>(written[end] - '0');
                ++end;
            }
            const Tag& tag = tags_.at(index);
            if (tag.unterminated) {
                std::size_t line = 1 + static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
                return std::unexpected(
                    templating::TemplateError{templating::TemplateErrorKind::syntax,
                                              fmt::format("the {} is not closed with '{}' before the end of its text",
                                                          tag.comment ? "comment" : "tag", tag.closing),
                                              std::string(catalog_template_name), line});
            }
            out += tag.text;
            at = end + 2;  // the placeholder's closing "@@"
        }
        out.append(written.substr(at));
        return out;
    }

private:
    struct Opening {
        std::size_t position;
        std::string_view closing;
        bool comment;
    };

    // The earliest of the three opening delimiters, as the engine looks for
    // them.
    static Opening next_opening(std::string_view text, std::size_t from) {
        static constexpr std::pair<std::string_view, std::string_view> delimiters[] = {
            {"[#", "#]"}, {"[%", "%]"}, {"[[", "]]"}};
        Opening best{std::string_view::npos, {}, false};
        for (const auto& [opening, closing] : delimiters) {
            std::size_t found = text.find(opening, from);
            if (found < best.position) best = Opening{found, closing, opening == "[#"};
        }
        return best;
    }

    std::string marker_;
    std::string opening_;
    std::vector<Tag> tags_;
};

void collect_texts(const json& value, std::vector<std::string_view>& texts) {
    if (value.is_string()) {
        texts.emplace_back(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            texts.emplace_back(key);
            collect_texts(member, texts);
        }
    } else if (value.is_array()) {
        for (const json& element : value) collect_texts(element, texts);
    }
}

json shelter_tags(const json& value, TagShelter& shelter) {
    if (value.is_string()) return shelter.shelter(value.get_ref<const std::string&>());
    if (value.is_object()) {
        json object = json::object();
        for (const auto& [key, member] : value.items()) object[shelter.shelter(key)] = shelter_tags(member, shelter);
        return object;
    }
    if (value.is_array()) {
        json array = json::array();
        for (const json& element : value) array.push_back(shelter_tags(element, shelter));
        return array;
    }
    return value;
}

std::unexpected<CatalogRenderError> failure(auto cause) {
    return std::unexpected(CatalogRenderError{std::move(cause)});
}

}  // namespace

std::string to_string(const CatalogRenderError& error) {
    if (const auto* config_error = error.config_error())
        return "configuration error: " + config::to_string(*config_error);
    if (const auto* template_error = error.template_error()) return templating::to_string(*template_error);
    return std::get<base::Error>(error.cause).message();
}

base::Error to_error(const CatalogRenderError& error) {
    if (const auto* yaml_error = std::get_if<base::Error>(&error.cause)) return *yaml_error;
    return base::Error(to_string(error));
}

templating::TemplateSettings catalog_template_settings() {
    templating::TemplateSettings settings;
    settings.delimiters = templating::Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    settings.nesting_limit = 500;
    settings.time_limit = catalog_render_time_limit;
    return settings;
}

std::expected<CatalogTemplate, CatalogRenderError> make_catalog_template(const Bundle& catalog,
                                                                         const std::optional<std::string>& domain) {
    // The rendered text is read back as the catalog and the engine inserts
    // values unescaped, so a domain that is not a plain DNS name (a quote, a
    // line break, a template tag) could rewrite the catalog's structure.
    // The empty domain cannot, and renders as the empty text.
    if (domain && !domain->empty()) {
        if (auto report = config::validate_domain(*domain)) {
            const std::vector<config::FieldError>* errors = report->errors("hostname");
            std::string reason = errors && !errors->empty() ? errors->front().message.value_or(errors->front().code)
                                                            : std::string("invalid");
            base::log::warn(log_target, "The deployment domain '{}' is not valid ({}); the catalog is not rendered.",
                            base::sanitize_for_message(*domain), reason);
            std::vector<config::ConfigError> config_errors = config::validation_errors_to_config_errors(*report);
            return failure(config_errors.empty() ? config::ConfigError(config::ConfigErrorKind::hostname_is_required)
                                                 : config_errors.front());
        }
    }

    json catalog_values = json::object();
    for (const auto& [key, value] : catalog.values) catalog_values[key] = value;
    json context = catalog_to_json(catalog);
    context["values"] = assemble_values(catalog_values, domain);

    std::vector<std::string_view> texts;
    collect_texts(context, texts);
    TagShelter shelter(texts);
    json sheltered = shelter_tags(context, shelter);
    texts.clear();

    auto written = write_yaml(sheltered);
    if (!written) return failure(std::move(written.error()));
    auto source = shelter.restore(*written);
    if (!source) return failure(std::move(source.error()));

    return CatalogTemplate{std::move(*source), std::move(context)};
}

std::expected<Bundle, CatalogRenderError> render_bundle_catalog(const Bundle& catalog,
                                                                const std::optional<std::string>& domain,
                                                                std::stop_token stop, RendererWatch* watch) {
    auto made = make_catalog_template(catalog, domain);
    if (!made) return failure(std::move(made.error()));
    const std::string name(catalog_template_name);
    auto renderer = templating::find_template_renderer();
    if (!renderer) {
        return failure(templating::TemplateError{
            templating::TemplateErrorKind::process_failed,
            fmt::format("the template renderer '{}' is neither beside this program nor in its build tree",
                        templating::template_renderer_name),
            name, 0});
    }
    templating::SeparateRendering how{*renderer};
    if (watch) how.on_start = watch->on_start;
    auto outcome = templating::render_template_separately(made->source, name, made->context,
                                                          catalog_template_settings(), std::move(stop), how);
    if (watch) watch->peak_resident_bytes = outcome.peak_resident_bytes;
    if (!outcome.rendered) return failure(std::move(outcome.rendered.error()));

    auto result = parse_bundle_catalog(*outcome.rendered);
    if (!result) return failure(std::move(result.error()));
    return std::move(*result);
}

}  // namespace installer_commons::engine::catalog

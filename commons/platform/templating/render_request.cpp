// The renderer's request as the installer writes it, apart from the rest of
// the protocol (renderer_protocol.cpp) so that the renderer, which only reads
// requests, does not link what writing one into a wiping buffer needs.

#include <nlohmann/json.hpp>

#include "commons/base/secret_json.h"
#include "commons/base/utf8.h"
#include "commons/platform/templating/renderer_protocol.h"

namespace installer_commons::platform::templating {

using nlohmann::json;

std::expected<base::SecretText, std::string> encode_request(std::string_view source, std::string_view name,
                                                            const json& context, const TemplateSettings& settings) {
    if (!base::is_valid_utf8(source)) return std::unexpected(std::string("the template is not valid UTF-8"));
    if (!base::is_valid_utf8(name)) return std::unexpected(std::string("the template's name is not valid UTF-8"));
    base::SecretText request;
    // The context is about as long as the template, which is the catalog's
    // YAML text: one allocation most often holds the whole request.
    request.reserve(2 * source.size() + 4096);
    try {
        request.append(R"({"name":)");
        base::append_json_string(request, name);
        request.append(R"(,"settings":)");
        base::append_json(request, settings_to_json(settings));
        request.append(R"(,"template":)");
        base::append_json_string(request, source);
        request.append(R"(,"context":)");
        base::append_json(request, context);
        request.push_back('}');
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    return request;
}

}  // namespace installer_commons::platform::templating

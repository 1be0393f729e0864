// The evaluator's request as the installer writes it, apart from the rest of
// the protocol (transform_protocol.cpp) so that the evaluator, which only
// reads requests, does not link what writing one into a wiping buffer needs.

#include <nlohmann/json.hpp>

#include "commons/base/secret_json.h"
#include "commons/base/utf8.h"
#include "commons/engine/catalog/transform_protocol.h"

namespace installer_commons::engine::catalog {

using nlohmann::json;

std::expected<base::SecretText, std::string> encode_transform_request(TransformMode mode,
                                                                      std::span<const std::string_view> expressions,
                                                                      const json& data) {
    std::size_t expression_bytes = 0;
    for (std::string_view expression : expressions) {
        if (!base::is_valid_utf8(expression)) return std::unexpected(std::string("an expression is not valid UTF-8"));
        expression_bytes += expression.size() + 3;
    }
    base::SecretText request;
    request.reserve(64 + 2 * expression_bytes);
    try {
        request.append(R"({"mode":)");
        request.append(mode == TransformMode::check ? R"("check")" : R"("apply")");
        request.append(R"(,"expressions":[)");
        for (std::size_t i = 0; i < expressions.size(); ++i) {
            if (i > 0) request.push_back(',');
            base::append_json_string(request, expressions[i]);
        }
        request.append(R"(],"data":)");
        base::append_json(request, data);
        request.push_back('}');
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    return request;
}

}  // namespace installer_commons::engine::catalog

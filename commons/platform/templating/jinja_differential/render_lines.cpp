// Renders templates for the differential test against Jinja2: each input line
// is a JSON object {"template": text, "context": object}; each output line is
// {"ok": true, "out": text} or {"ok": false, "error": text}. One process serves
// the whole generated set, so the comparison stays fast.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "commons/platform/templating/template.h"

using installer_commons::platform::templating::Delimiters;
using installer_commons::platform::templating::render_template;
using installer_commons::platform::templating::TemplateSettings;

int main() {
    TemplateSettings settings;
    settings.delimiters = Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json request = nlohmann::json::parse(line);
        auto out = render_template(request.at("template").get<std::string>(), "t", request.at("context"), settings);
        nlohmann::json reply = out ? nlohmann::json{{"ok", true}, {"out", *out}}
                                   : nlohmann::json{{"ok", false}, {"error", to_string(out.error())}};
        std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    return 0;
}

// Templates: compile and render over a small context with the catalog's
// delimiters and tight size and work bounds, so every input ends quickly.
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/platform/templating/template.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::platform::templating;
    static const nlohmann::json context = {
        {"values",
         {{"name", "core"},
          {"n", 3},
          {"list", {1, 2.5, "x", nullptr, true}},
          {"items", {{{"k", "b"}, {"n", 2}}, {{"k", "A"}, {"n", 1}}, {{"k", "a"}, {"n", nullptr}}}}}},
        {"empty", ""}};
    TemplateSettings settings;
    settings.delimiters = Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    settings.max_output_bytes = 1 << 16;
    settings.max_range_length = 1000;
    settings.max_work_steps = 100000;
    (void)render_template(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", context, settings);
    return 0;
}

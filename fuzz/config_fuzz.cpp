// The configuration document in both its forms: a YAML document that reads
// is written and reads back as the same configuration, and its JSON form
// reads back; a JSON document that reads is written and reads back as the
// same configuration.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/json_depth.h"
#include "commons/config/config.h"

namespace {

using installer_commons::config::Config;

// As deep as the front end's messages may nest.
constexpr std::size_t max_json_depth = 256;

std::optional<Config> read_json(std::string_view text) {
    if (installer_commons::base::json_nesting_depth(text, max_json_depth) > max_json_depth) return std::nullopt;
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    auto config = Config::deserialize_json(value, installer_commons::base::Environment{});
    if (!config) return std::nullopt;
    return std::move(*config);
}

// Writes the JSON form and reads it back. The form drops what JSON cannot
// hold (tags, not-a-number), so the text must read, and the configuration read
// from it must read back as itself. (The step set has no fixed order, so
// texts are not compared.)
void check_json_form(const Config& config) {
    auto written = config.serialize_json();
    if (!written) return;
    auto again = read_json(*written);
    if (!again) std::abort();
    auto rewritten = again->serialize_json();
    if (!rewritten) std::abort();
    auto third = read_json(*rewritten);
    if (!third || !(*third == *again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = Config::deserialize_yaml(text, installer_commons::base::Environment{})) {
        if (auto written = config->serialize_yaml()) {
            auto again = Config::deserialize_yaml(*written, installer_commons::base::Environment{});
            if (!again || !(*again == *config)) std::abort();
        }
        check_json_form(*config);
    }
    if (auto config = read_json(text)) {
        auto written = config->serialize_json();
        if (written) {
            auto again = read_json(*written);
            if (!again || !(*again == *config)) std::abort();
        }
    }
    return 0;
}

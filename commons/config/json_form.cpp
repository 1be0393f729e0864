// The JSON form of the configuration document. The value arrives parsed, with
// every object's members sorted by key and a repeated key already reduced to
// its last occurrence, so members are read in ascending byte order of their
// keys and no message carries a position. The records, their defaults and the
// writers are the YAML form's; what is read differently is the notation
// (json_form_notation.h): records given as arrays of their fields, variants
// named by a one-key object or by their index, and the JSON library's own
// wording of found values. Here: the document, its install steps and its
// products; each other section has a file of its own (json_form_sections.h);
// the writer is json_form_writer.cpp.

#include "commons/config/json_form.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/config/environment_secret.h"
#include "commons/config/json_form_sections.h"
#include "commons/platform/yaml/json_value.h"
#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::config {
namespace {

using namespace json_form;
using platform::yaml::JsonValue;

constexpr std::array<std::string_view, 4> install_step_names = {"vm", "k8s", "kubeconfig", "bundle"};

JsonRead<InstallSteps> install_steps_from_json(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    InstallSteps steps;
    for (const json& element : value) {
        auto choice = read_choice(element, install_step_names);
        if (!choice) return std::unexpected(std::move(choice.error()));
        if (Done unit = read_unit_content(*choice); !unit) return std::unexpected(std::move(unit.error()));
        steps.insert(*install_step_from_name(install_step_names[choice->index]));
    }
    return steps;
}

// ---------------------------------------------------------------------------
// Products

JsonRead<std::vector<base::Uuid>> uuid_list_from_json(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<base::Uuid> ids;
    ids.reserve(value.size());
    for (const json& element : value) {
        auto id = uuid_from_json(element);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    return ids;
}

JsonRead<BundleInput> read_products(const json& value) {
    static constexpr std::array<Key, 2> keys{{{"bundles_to_install"}, {"values"}}};
    BundleInput input;
    auto read = read_record(value, {"struct BundleInput", keys}, [&](std::size_t field, const json& member) -> Done {
        if (field == 0) return store(input.bundles_to_install, uuid_list_from_json(member));
        input.values = JsonValue(member);
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return input;
}

// ---------------------------------------------------------------------------
// The document

// The reader and the writer recurse into free-form values; a value nested
// deeper than this (an outside page can send one) is refused before either
// starts.
bool nested_deeper_than(const json& root, std::size_t limit) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        if (depth > limit) return true;
        for (const json& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

platform::yaml::ReadResult<Config> Config::deserialize_json(const nlohmann::json& value,
                                                            const base::Environment& environment) {
    if (nested_deeper_than(value, platform::yaml::max_nesting_depth)) return failure("recursion limit exceeded");
    static constexpr std::array<Key, 6> keys{
        {{"settings", true}, {"install_steps"}, {"infrastructure"}, {"products"}, {"cert_manager"}, {"platform_core"}}};
    Config config;
    config.install_steps = default_install_steps();
    auto read = read_record(value, {"struct Config", keys}, [&](std::size_t field, const json& member) -> Done {
        switch (field) {
            case 0: return store(config.settings, settings_from_json(member));
            case 1: return store(config.install_steps, install_steps_from_json(member));
            case 2: return store_optional(config.infrastructure, member, infrastructure_from_json);
            case 3: return store_optional(config.products, member, read_products);
            case 4: return store_optional(config.cert_manager, member, read_cert_manager);
            default: return store_optional(config.platform_core, member, platform_core_from_json);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    take_environment_passwords(config, environment);
    return config;
}

}  // namespace installer_commons::config

/*
 * Translates installation steps between the enum, their document names and a debug form, and reads
 * and writes a set of them as a YAML sequence. Reading and writing share one name table indexed by
 * enumerator value, so a step is written back under the name it was read by. The reader stops at
 * the first bad element and returns no partial set.
 */
#include "commons/config/install_step.h"

#include <array>

#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::config {

using platform::yaml::invalid_type;
using platform::yaml::Node;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;
using platform::yaml::unknown_variant;
using platform::yaml::YamlValue;

namespace {
// Position is the enumerator's value: k8s is 1, and so is "k8s" here. Reordering one side alone
// would silently swap steps.
constexpr std::array<std::string_view, 4> step_names = {"vm", "k8s", "kubeconfig", "bundle"};
}

std::string_view to_string(InstallStep step) { return step_names[static_cast<std::size_t>(step)]; }

std::optional<InstallStep> install_step_from_name(std::string_view name) {
    for (std::size_t i = 0; i < step_names.size(); ++i)
        if (step_names[i] == name) return static_cast<InstallStep>(i);
    return std::nullopt;
}

std::string_view to_debug(InstallStep step) {
    constexpr std::array<std::string_view, 4> kinds = {"Vm", "K8s", "Kubeconfig", "Bundle"};
    return kinds[static_cast<std::size_t>(step)];
}

InstallSteps default_install_steps() {
    return {InstallStep::vm, InstallStep::k8s, InstallStep::kubeconfig, InstallStep::bundle};
}

ReadResult<InstallSteps> read_install_steps(const Node& node, const ReadForm& form) {
    // Under strict_scalars this shortcut is off, and an empty value goes on to the sequence check
    // below.
    if (!form.strict_scalars && node.is_empty_plain() && !node.has_tag()) return InstallSteps{};
    if (!node.is_sequence() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(invalid_type(node, "a sequence", form));
    InstallSteps steps;
    for (std::size_t i = 0; i < node.items().size(); ++i) {
        const Node& item = *node.items()[i];
        if (!item.is_scalar() || (item.has_tag() && !item.has_core_schema_tag()))
            return std::unexpected(invalid_type(item, "enum InstallStep", form).within(i));
        auto step = install_step_from_name(item.text());
        if (!step) return std::unexpected(unknown_variant(item.text(), step_names, item.mark()).within(i));
        steps.insert(*step);
    }
    return steps;
}

YamlValue write_install_steps(const InstallSteps& steps) {
    YamlValue::Sequence names;
    // Since the set has no defined order, two writes of equal sets may list the steps differently.
    for (InstallStep step : steps) names.push_back(YamlValue::text(std::string(to_string(step))));
    return YamlValue::sequence(std::move(names));
}

}  // namespace installer_commons::config

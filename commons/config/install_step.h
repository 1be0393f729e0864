#pragma once
// The four top-level installation steps a run may perform, and the set of them
// a configuration selects.

#include <optional>
#include <string_view>
#include <unordered_set>

#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

// Declared order; the document names each by its lower-case text, which is
// also the id of the top-level executor it selects.
enum class InstallStep { vm, k8s, kubeconfig, bundle };

// Only membership matters; the iteration order is not defined.
using InstallSteps = std::unordered_set<InstallStep>;

// "vm", "k8s", "kubeconfig", "bundle".
std::string_view to_string(InstallStep step);
// The step a document name (or an executor id) names, compared exactly.
std::optional<InstallStep> install_step_from_name(std::string_view name);
// Debug form: the kind name ("Vm", "K8s", "Kubeconfig", "Bundle").
std::string_view to_debug(InstallStep step);

// All four steps: what a document without `install_steps` selects.
InstallSteps default_install_steps();

// A sequence of step names (repeats merged); a key followed by nothing is the
// empty set. Anything else fails expecting "a sequence"; a name that is not a
// step fails with "unknown variant".
platform::yaml::ReadResult<InstallSteps> read_install_steps(const platform::yaml::Node& node,
                                                            const platform::yaml::ReadForm& form);
platform::yaml::YamlValue write_install_steps(const InstallSteps& steps);

}  // namespace installer_commons::config

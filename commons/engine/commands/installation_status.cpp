/*
 * Turns a store's answer into a yes or no, an error counting as no stored run, and a state's
 * module ids into text.
 */
#include "commons/engine/commands/installation_status.h"

namespace installer_commons::engine::commands {

bool first_time_installation(store::StateStore& store) {
    auto exists = store.exists();
    return !(exists && *exists);
}

std::vector<std::string> installed_module_ids(const store::State& state) {
    std::vector<std::string> ids;
    for (const auto& id : state.installed_modules) ids.push_back(id.to_string());
    return ids;
}

}  // namespace installer_commons::engine::commands

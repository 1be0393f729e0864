#include "commons/engine/catalog/values_assembly.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace installer_commons::engine::catalog {

void merge_values(nlohmann::json& base, const nlohmann::json& overlay) {
    // A work list instead of recursion: values nest as deep as their
    // authors like, and the merge must not depend on the stack for it.
    // Object members live in map nodes, so pointers to them stay valid while
    // sibling keys are inserted.
    std::vector<std::pair<nlohmann::json*, const nlohmann::json*>> pending{{&base, &overlay}};
    while (!pending.empty()) {
        auto [into, from] = pending.back();
        pending.pop_back();
        if (!into->is_object() || !from->is_object()) {
            *into = *from;
            continue;
        }
        for (auto member = from->begin(); member != from->end(); ++member) {
            auto existing = into->find(member.key());
            if (existing == into->end()) {
                (*into)[member.key()] = *member;
            } else {
                pending.emplace_back(&*existing, &*member);
            }
        }
    }
}

nlohmann::json assemble_values(nlohmann::json catalog_values, const std::optional<std::string>& domain) {
    nlohmann::json values = catalog_values.is_object() ? std::move(catalog_values) : nlohmann::json::object();
    nlohmann::json overlay = {{"global", domain ? nlohmann::json{{"hostname", *domain}} : nlohmann::json(nullptr)}};
    merge_values(values, overlay);
    return values;
}

}  // namespace installer_commons::engine::catalog

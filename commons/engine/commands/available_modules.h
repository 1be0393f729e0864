#pragma once
// The catalog's modules as the wizard's Apps step shows them, with the
// resources each asks of the cluster in cores and whole mebibytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine::commands {

struct ModuleResources {
    double cpu = 0;  // cores; written as null when not finite
    std::uint64_t memory_mb = 0;
    std::uint64_t storage_mb = 0;
};

struct ModuleNode {
    std::string id;  // 36 characters, lower case
    std::string namespace_;
    std::string name;
    std::string description;
    std::string version;
    bool system = false;
    std::vector<std::string> dependencies;  // left out of the JSON form when empty
    std::vector<ModuleNode> children;
    ModuleResources resources;
};

// Cores from the cpu quantity's text, blanks around it ignored: "500m" is
// 0.5, "2" is 2; text that is no decimal number gives 0.
double cpu_cores(std::string_view text);

// Whole mebibytes of a memory or storage quantity, from its exact value
// ("1.5Gi" is 1536, "1G" is 953); text that is no quantity (a module that
// gives none) counts as 0. A quantity that reads but has no whole number of
// bytes (negative, written in thousandths or smaller, beyond 64 bits) is
// refused with the reason.
std::expected<std::uint64_t, std::string> whole_mebibytes(std::string_view text);

// Every module of the catalog, in its order, children to any depth. Fails
// naming the module and the quantity that has no whole number of bytes.
base::Result<std::vector<ModuleNode>> module_nodes(const catalog::Bundle& catalog);

// {"id", "namespace", "name", "description", "version", "system",
// "dependencies" (only when not empty), "children", "resources": {"cpu",
// "memory_mb", "storage_mb"}}, in this order.
nlohmann::ordered_json module_json(const ModuleNode& module);

// The answer of the module listing: the catalog loaded afresh from the source
// the environment names (as at start-up), as compact JSON text; or the
// loading error with its causes joined by ": ".
std::expected<std::string, std::string> available_modules_json_text(const base::Environment& environment);

}  // namespace installer_commons::engine::commands

/*
 * Produces the JSON list of modules that can be installed. The bundle catalog is loaded, each
 * bundle and its children become ModuleNode trees with resources converted to cores and whole
 * mebibytes, and the trees are then written as JSON. A CPU text that cannot be read counts as
 * zero, whereas a memory or storage quantity that is negative, finer than a byte or too large
 * fails the whole list.
 */
#include "commons/engine/commands/available_modules.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/platform/kube/quantity.h"

namespace installer_commons::engine::commands {
namespace {

constexpr std::uint64_t bytes_per_mebibyte = 1024 * 1024;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A decimal number as a whole text: an optional sign, digits with an
// optional fraction and exponent, or "inf"/"nan"; anything else is nothing.
std::optional<double> decimal_number(std::string_view text) {
    // from_chars accepts a leading minus but not a plus, so the plus is taken off first.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // Checked before the range error, so trailing text is refused whatever the size of the number:
    // "2Gi" stops at the G and yields nothing.
    if (stop != end || text.empty()) return std::nullopt;
    // from_chars leaves `value` untouched here, so the result comes from the text: "1e999" gives
    // infinity, "-1e999" minus infinity and "1e-999" zero.
    if (error == std::errc::result_out_of_range) {
        // Too large to hold is infinite, too small is zero.
        const auto exponent = text.find_first_of("eE");
        const bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return text.starts_with('-') ? -magnitude : magnitude;
    }
    if (error != std::errc()) return std::nullopt;
    return value;
}

bool written_below_the_unit(std::string_view text) {
    return text.ends_with('m') || text.ends_with('u') || text.ends_with('n');
}

// Wraps the bare reason from whole_mebibytes in a sentence naming the module, the field and the
// quantity as written, so the faulty catalog entry can be found.
std::expected<std::uint64_t, std::string> module_mebibytes(const catalog::BundleDeployer& module,
                                                           std::string_view field, std::string_view text) {
    auto mebibytes = whole_mebibytes(text);
    if (!mebibytes)
        return std::unexpected(fmt::format("Module {} ({}) has a {} quantity {} that is {}",
                                           base::debug_quote(module.name), module.id.to_string(), field,
                                           base::debug_quote(text), mebibytes.error()));
    return *mebibytes;
}

base::Result<ModuleNode> module_node(const catalog::BundleDeployer& module) {
    ModuleNode node;
    node.id = module.id.to_string();
    node.namespace_ = module.namespace_;
    node.name = module.name;
    node.description = module.description;
    node.version = module.version;
    node.system = module.system;
    for (const auto& dependency : module.dependencies) node.dependencies.push_back(dependency.to_string());
    // Children are converted before this module's own quantities. An error in a child is returned
    // unchanged, so it names the child, and it is the one reported if the parent has a bad
    // quantity too.
    for (const auto& child : module.children) {
        auto converted = module_node(child);
        if (!converted) return converted;
        node.children.push_back(std::move(*converted));
    }
    node.resources.cpu = cpu_cores(module.resources.cpu);
    auto memory = module_mebibytes(module, "memory", module.resources.memory);
    if (!memory) return base::fail(std::move(memory.error()));
    auto storage = module_mebibytes(module, "storage", module.resources.storage);
    if (!storage) return base::fail(std::move(storage.error()));
    node.resources.memory_mb = *memory;
    node.resources.storage_mb = *storage;
    return node;
}

}  // namespace

// "500m" is 500 / 1000 = 0.5 cores and " 2 " is 2. An empty or unreadable text gives 0, while
// "inf" and "nan" pass through and are dealt with in module_json.
double cpu_cores(std::string_view text) {
    text = trimmed(text);
    if (text.ends_with('m')) {
        auto millicores = decimal_number(text.substr(0, text.size() - 1));
        return millicores ? *millicores / 1000 : 0;
    }
    return decimal_number(text).value_or(0);
}

// Rounds down to whole mebibytes: "1Gi" is 1073741824 / 1048576 = 1024, and "500M" is 500000000 /
// 1048576, a little over 476, so 476. A text that is not a quantity counts as 0 and is no error.
std::expected<std::uint64_t, std::string> whole_mebibytes(std::string_view text) {
    auto quantity = platform::kube::parse_quantity(text);
    if (!quantity) return 0;
    // A negative zero passes. The sign is tested before the unit, so "-5m" is reported as
    // negative.
    if (quantity->negative && quantity->digits != "0") return std::unexpected("negative");
    if (written_below_the_unit(text)) return std::unexpected("written in fractions of a byte");
    auto bytes = platform::kube::whole_floor(*quantity);
    if (!bytes) return std::unexpected("beyond 64 bits of bytes");
    return *bytes / bytes_per_mebibyte;
}

// Keeps the catalog's order and stops at the first module that fails, so no partial list is
// returned.
base::Result<std::vector<ModuleNode>> module_nodes(const catalog::Bundle& catalog) {
    std::vector<ModuleNode> nodes;
    for (const auto& module : catalog.bundles) {
        auto node = module_node(module);
        if (!node) return std::unexpected(std::move(node.error()));
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

nlohmann::ordered_json module_json(const ModuleNode& module) {
    // The ordered type keeps keys in the order they are assigned, so moving these lines changes
    // the output.
    nlohmann::ordered_json json;
    json["id"] = module.id;
    json["namespace"] = module.namespace_;
    json["name"] = module.name;
    json["description"] = module.description;
    json["version"] = module.version;
    json["system"] = module.system;
    if (!module.dependencies.empty()) json["dependencies"] = module.dependencies;
    // Set even without children, so a leaf shows an empty array, while "dependencies" is left out
    // when there are none.
    json["children"] = nlohmann::ordered_json::array();
    for (const auto& child : module.children) json["children"].push_back(module_json(child));
    nlohmann::ordered_json resources;
    // JSON has no infinity or NaN, so a CPU text such as "inf" is written as null.
    resources["cpu"] = std::isfinite(module.resources.cpu) ? nlohmann::ordered_json(module.resources.cpu) : nullptr;
    resources["memory_mb"] = module.resources.memory_mb;
    resources["storage_mb"] = module.resources.storage_mb;
    json["resources"] = std::move(resources);
    return json;
}

std::expected<std::string, std::string> available_modules_json_text(const base::Environment& environment) {
    auto catalog = catalog::load_bundle_catalog(environment);
    if (!catalog) return std::unexpected(catalog.error().chained_text());
    auto nodes = module_nodes(*catalog);
    if (!nodes) return std::unexpected(nodes.error().chained_text());
    nlohmann::ordered_json modules = nlohmann::ordered_json::array();
    for (const auto& node : *nodes) modules.push_back(module_json(node));
    // Writes compact text on one line and leaves non-ASCII characters unescaped. Invalid UTF-8 in
    // a catalog text is replaced; the default handler would throw instead.
    return modules.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace installer_commons::engine::commands

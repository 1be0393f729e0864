/*
 * Sends a Namespace document holding one label to the cluster as a server-side apply, so a single
 * request serves both a missing namespace and one without the label. Nothing is remembered between
 * calls; a caller that wants to avoid repeated requests has to keep track itself.
 */
#include "commons/engine/bundle/namespace_label.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commons/base/log.h"
#include "commons/engine/bundle/kube_paths.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine::bundle {
namespace {

constexpr std::string_view namespace_label_log_target = "installer_commons::executors::tasks::product::namespace_label";

}  // namespace

std::string namespace_label_key() { return fmt::format("{}/{}", namespace_label_domain, namespace_label_name); }

base::Status ensure_namespace_label(std::string_view namespace_name, const Context& context, std::stop_token stop) {
    auto found = run_cluster_connection(context);
    if (!found) return std::unexpected(std::move(found.error()));
    auto connection = std::move(*found);
    auto client = connection->client();
    if (!client) return std::unexpected(cluster::map_client_error(client.error()));

    const std::string key = namespace_label_key();
    // Only the name and this label, so the apply claims nothing else.
    nlohmann::json document = {{"apiVersion", "v1"},
                               {"kind", "Namespace"},
                               {"metadata", {{"name", namespace_name}, {"labels", {{key, "true"}}}}}};
    // Force takes the label over when another field manager owns it with a different value;
    // without it the server would answer with a conflict.
    auto applied = (*client)->apply(namespace_path(namespace_name), document.dump(), namespace_label_field_manager,
                                    /*force=*/true, std::move(stop));
    // The chain of causes is flattened into one message, so the returned error carries the
    // server's reason in its own text and has no separate causes.
    if (!applied) {
        return base::fail(fmt::format("Failed to ensure namespace '{}' with label '{}={}': {}", namespace_name, key,
                                      "true", applied.error().chained_text()));
    }
    base::log::info(namespace_label_log_target, "✓ Ensured namespace '{}' with label '{}={}'", namespace_name, key,
                    "true");
    return {};
}

}  // namespace installer_commons::engine::bundle

/*
 * Turns the secret providers named by a module's charts into server-side applies on the run's
 * cluster. create_chart_secrets first checks that a provider is named at all, then opens the
 * connection, resolves each provider through the install's evaluations and hands the data to
 * apply_chart_secrets. That function writes the namespace before the Secret and wipes the JSON
 * values it built. The first error ends the work, and what was applied before it stays on the
 * cluster.
 */
#include "commons/engine/bundle/chart_secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "commons/base/log.h"
#include "commons/base/secret_text.h"
#include "commons/engine/bundle/kube_paths.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/catalog/transform_evaluation.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine::bundle {
namespace {

using nlohmann::json;

// The deployer's log target: secrets are applied as part of its deployment.
constexpr std::string_view secrets_log_target = "installer_commons::executors::tasks::product::bundle_deployer";

// Overwrites the secret values left in a document once it has been sent.
void wipe_strings(json& value) {
    // Works in place on the strings the document itself holds and recurses through objects and
    // arrays. Object keys and values that are not strings stay as they are, and the wiped strings
    // keep their length.
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        base::wipe_memory(text.data(), text.size());
    } else if (value.is_object() || value.is_array()) {
        for (auto& member : value) wipe_strings(member);
    }
}

}  // namespace

base::Status apply_chart_secrets(const platform::kube::Client& client, const catalog::SecretSpec& spec,
                                 catalog::SecretData data, std::stop_token stop) {
    json namespace_document = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", spec.namespace_}}}};
    // The namespace goes first because Kubernetes refuses a Secret whose namespace does not exist.
    // Applying it again when it exists is harmless, so no lookup is needed.
    if (auto applied =
            client.apply(namespace_path(spec.namespace_), namespace_document.dump(), secret_field_manager, true, stop);
        !applied) {
        return std::unexpected(
            std::move(applied.error())
                .context(fmt::format("Failed to ensure namespace '{}'", catalog::catalog_excerpt(spec.namespace_))));
    }

    json metadata = {{"name", spec.name}, {"namespace", spec.namespace_}};
    // Empty maps are left out rather than sent as empty objects, so the apply claims no
    // annotations or labels the spec does not give.
    if (!spec.annotations.empty()) metadata["annotations"] = spec.annotations;
    if (!spec.labels.empty()) metadata["labels"] = spec.labels;
    // Starts as an explicit object: a default json value is null, and a secret without entries
    // would then send null instead of {}.
    json string_data = json::object();
    for (const auto& [key, value] : data) string_data[key] = std::string(value.expose());
    json secret = {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", std::move(metadata)},
                   {"type", catalog::kubernetes_secret_type(spec.type)},
                   {"stringData", std::move(string_data)}};
    // The text must be dumped before the wipe, since the wipe destroys the values in the document.
    // The body is held as SecretText until the request has returned.
    auto body = base::SecretText::take(secret.dump());
    wipe_strings(secret);
    auto applied =
        client.apply(secret_path(spec.namespace_, spec.name), body.expose(), secret_field_manager, true, stop);
    if (!applied) {
        return std::unexpected(
            std::move(applied.error())
                .context(fmt::format("Failed to apply secret '{}/{}'", catalog::catalog_excerpt(spec.namespace_),
                                     catalog::catalog_excerpt(spec.name))));
    }
    return {};
}

base::Status create_chart_secrets(const catalog::BundleDeployer& entry, const Context& context, std::stop_token stop) {
    bool any = std::any_of(entry.charts.begin(), entry.charts.end(),
                           [](const catalog::Chart& chart) { return !chart.secret_providers.empty(); });
    // Returning here keeps a module without providers from asking for a connection, which a run
    // without a cluster does not have.
    if (!any) return {};
    auto found = run_cluster_connection(context);
    if (!found) return std::unexpected(std::move(found.error()));
    auto connection = std::move(*found);
    auto client = connection->client();
    if (!client) return std::unexpected(cluster::map_client_error(client.error()));

    // Without evaluations in the context, a fresh set lasts for this call only: two charts here
    // naming one provider still share one resolution, but the next call resolves it again.
    const std::shared_ptr<catalog::InstallEvaluations> evaluations =
        context.install_evaluations ? context.install_evaluations : std::make_shared<catalog::InstallEvaluations>();
    for (const auto& chart : entry.charts) {
        for (const auto& id : chart.secret_providers) {
            auto provider = context.secret_providers.find(id);
            // An id that is missing and an id registered with a null pointer get the same error.
            if (provider == context.secret_providers.end() || !provider->second) {
                return base::fail(fmt::format("Unknown secret-provider '{}' on chart '{}'",
                                              catalog::catalog_excerpt(id), catalog::catalog_excerpt(chart.name)));
            }
            auto resolved = evaluations->provider_secret(id, *provider->second, context.run_inputs(), stop);
            if (!resolved) return std::unexpected(std::move(resolved.error()));
            // The first star unwraps the result and the second reaches the optional behind it.
            // Empty means the provider had nothing to give, which is not an error, so neither the
            // namespace nor the Secret is written.
            if (!**resolved) {
                base::log::info(secrets_log_target, "Secret-provider '{}' yielded no secret for chart '{}' — skipping",
                                catalog::catalog_excerpt(id), catalog::catalog_excerpt(chart.name));
                continue;
            }
            const auto& spec = provider->second->config().secret;
            // The data is passed by value from the kept evaluation, so a later chart naming the
            // same provider still finds it whole.
            if (auto applied = apply_chart_secrets(**client, spec, (**resolved)->data, stop); !applied) {
                return applied;
            }
            base::log::info(secrets_log_target, "Applied secret '{}/{}' for chart '{}' (provider '{}')",
                            catalog::catalog_excerpt(spec.namespace_), catalog::catalog_excerpt(spec.name),
                            catalog::catalog_excerpt(chart.name), catalog::catalog_excerpt(id));
        }
    }
    return {};
}

}  // namespace installer_commons::engine::bundle

/*
 * Answers the installer's questions about the module catalog and hands the deployment itself to
 * the `Run` callback. Durations and step weights come from one estimate per catalog entry,
 * computed with arithmetic that stops at the maximum. Both `steps` and `validate` build the
 * dependency graph afresh from the stored catalog. `validate` gathers errors from every check
 * instead of stopping at the first, and `fingerprint` hashes only the selection and the registry
 * account.
 */
#include "commons/engine/bundle/bundle_executor.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "commons/checks/cert_manager_validation.h"
#include "commons/config/domain_validation.h"
#include "commons/config/email_validation.h"
#include "commons/config/registry_credentials.h"
#include "commons/engine/catalog/bundle_graph.h"
#include "commons/engine/catalog/provider_registry.h"
#include "commons/engine/catalog/transform.h"
#include "commons/engine/catalog/transform_evaluation.h"
#include "commons/engine/core/context.h"
#include "commons/engine/core/fingerprint.h"
#include "commons/engine/core/tool_requirement.h"

namespace installer_commons::engine::bundle {
namespace {

using catalog::BundleDeployer;
using catalog::Chart;
using config::ConfigError;

// A catalog's forecast is outside input: a huge one must not wrap around to
// a tiny estimate.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The limit is compared by subtraction, because computing a + b first could already have
    // wrapped.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    // The test for zero keeps the division defined; a product with a == 0 cannot overflow.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Counts the entry's own charts found among the deployed ones. Without a forecast of deployed
// charts it answers 0, so every chart is then taken as still to install.
std::uint64_t deployed_chart_count(const BundleDeployer& entry, const Context& context) {
    if (!context.deployed_charts) return 0;
    std::uint64_t deployed = 0;
    for (const Chart& chart : entry.charts) {
        // The release name stays empty because it plays no part in the match. A chart without its
        // own namespace is looked up in the entry's.
        const helm::DeployedChart wanted{.name = {},
                                         .chart = chart.name + "-" + chart.version,
                                         .namespace_name = chart.namespace_.value_or(entry.namespace_)};
        if (context.deployed_charts->contains(wanted)) ++deployed;
    }
    return deployed;
}

// Every chart of the catalog: each top-level entry's own charts, then its
// children's, depth first.
std::vector<const Chart*> all_charts(const catalog::Bundle& bundle) {
    std::vector<const Chart*> charts;
    for (const BundleDeployer& entry : bundle.bundles) catalog::collect_chart_refs(entry, charts);
    return charts;
}

void append(std::vector<ConfigError>& errors, std::vector<ConfigError> more) {
    errors.insert(errors.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

bool admin_user_is_valid(const config::AdminUserValues& user) {
    return !user.username.empty() && !user.first_name.empty() && !user.last_name.empty() &&
           config::is_valid_email(user.email);
}

}  // namespace

// With a forecast, the charts still to install take their share of it; without one, fixed costs
// apply. Two charts, one of them deployed, and one operator without a forecast give 180 + 5 + 90 +
// 60 = 335.
std::uint64_t estimated_duration(const BundleDeployer& entry, const Context& context) {
    const std::uint64_t charts = entry.charts.size();
    const std::uint64_t deployed = charts > 0 ? deployed_chart_count(entry, context) : 0;
    // Cannot go below zero: each chart is counted as deployed at most once.
    const std::uint64_t remaining = charts - deployed;
    if (entry.forecast) {
        // Returns before the division by `charts` below.
        if (charts == 0) return *entry.forecast;
        // Multiplying before dividing keeps the fraction: with a forecast of 600 and one of three
        // charts deployed, 2 * 600 / 3 + 5 = 405.
        return saturating_add(saturating_multiply(remaining, *entry.forecast) / charts, 5 * deployed);
    }
    return saturating_add(saturating_multiply(180, remaining), 5 * deployed + 90 * entry.operators.size() + 60);
}

BundleExecutor::BundleExecutor(catalog::Bundle catalog, Run run, checks::Http01Environment http01)
    : catalog_(std::move(catalog)), run_(std::move(run)), http01_(std::move(http01)) {}

// Only asks whether something is selected; whether the selected ids exist in the catalog is left
// to `validate`.
bool BundleExecutor::is_applicable(const Context& context) const {
    const auto& products = context.config.products;
    return !catalog_.bundles.empty() && products && !products->bundles_to_install.empty();
}

base::Status BundleExecutor::execute(Context& context, std::stop_token stop) const {
    // An executor built without a run can still plan and validate, but calling an empty
    // std::function would throw.
    if (!run_) return base::fail("Deploying the catalog's modules is not available in this build yet");
    return run_(catalog_, context, std::move(stop));
}

std::vector<ToolRequirement> BundleExecutor::required_tools() const {
    return {helm_requirement(), kubectl_requirement()};
}

std::uint64_t BundleExecutor::estimated_duration(const Context& context) const {
    std::uint64_t total = 0;
    // The qualified name is needed because the member function of the same name hides the free one
    // here.
    for (const BundleDeployer& entry : catalog_.bundles)
        total = saturating_add(total, bundle::estimated_duration(entry, context));
    return total;
}

std::vector<StepInfo> BundleExecutor::steps(const Context& context) const {
    auto graph = catalog::BundleGraph::build(catalog_.bundles);
    // A cycle leaves no install order, so there are no steps to announce; `validate` is where the
    // cycle becomes an error.
    if (!graph) return {};
    std::vector<StepInfo> steps;
    for (const BundleDeployer* entry : graph->install_order(catalog::selected_bundle_ids(context.run_inputs())))
        steps.push_back(StepInfo{.id = entry->id.to_string(),
                                 .title = fmt::format("Installing {}", catalog::catalog_excerpt(entry->name)),
                                 .weight = bundle::estimated_duration(*entry, context)});
    return steps;
}

// Each block appends to `errors`, so the order of the blocks is the order the operator sees.
// Moving one changes the answer that the tests compare exactly.
std::optional<std::vector<ConfigError>> BundleExecutor::validate(const Context& context, std::stop_token stop) const {
    const config::Config& config = context.config;
    std::vector<ConfigError> errors;

    if (!config::resolve_harbor_credentials(config.settings.harbor, context.environment))
        errors.emplace_back(config::ConfigErrorKind::missed_harbor_config);

    // Selected ids are looked up in the graph, so a cycle is reported alone and unknown ids go
    // unmentioned until it is resolved. An unknown id selected twice is reported twice.
    if (auto graph = catalog::BundleGraph::build(catalog_.bundles); !graph) {
        errors.push_back(ConfigError::circular_bundle_dependency(graph.error().id));
    } else if (config.products) {
        for (const base::Uuid& id : config.products->bundles_to_install)
            if (!graph->index_of(id)) errors.push_back(ConfigError::unknown_bundle(id));
    }

    // Stays empty without global settings. The domain check is then skipped, but the certificate
    // checks below still receive the empty text.
    const std::string domain = config.settings.global ? config.settings.global->hostname : std::string();
    if (config.settings.global)
        if (auto report = config::validate_domain(domain))
            append(errors, config::validation_errors_to_config_errors(std::move(*report)));

    if (config.platform_core && config.platform_core->admin_user &&
        !admin_user_is_valid(*config.platform_core->admin_user))
        errors.emplace_back(config::ConfigErrorKind::invalid_configuration);

    if (config.cert_manager) {
        // A copy, since the known-hosts policy may have to be filled in from this run's state
        // directory and the member is const here.
        checks::Http01Environment environment = http01_;
        if (environment.host_key_policy.known_hosts_file.empty())
            environment.host_key_policy = remote::ssh::HostKeyPolicy::in_state_dir(context.state_dir);
        const auto& infrastructure = config.infrastructure;
        const auto& ssh = config.settings.ssh;
        // Missing infrastructure or SSH settings are passed as null, and the pointers otherwise
        // lead into `context.config`.
        if (auto report = checks::validate_cert_manager_input(*config.cert_manager, domain,
                                                              infrastructure ? &*infrastructure : nullptr,
                                                              ssh ? &*ssh : nullptr, environment))
            append(errors, config::validation_errors_to_config_errors(std::move(*report)));
    }

    const std::vector<const Chart*> charts = all_charts(catalog_);
    for (const Chart* chart : charts)
        for (const std::string& id : chart->secret_providers) {
            // An id unknown to the program is reported as such only; a known one must also be
            // configured in this catalog.
            if (!catalog::is_known_secret_provider(id)) errors.push_back(ConfigError::unknown_secret_provider(id));
            else if (!catalog_.secret_providers.contains(id))
                errors.push_back(ConfigError::missed_secret_provider_config(id));
        }

    // Every map of the catalog in one evaluator under one time limit: a
    // catalog of hundreds of maps costs one bound, not hundreds.
    const std::vector<catalog::ScopedTransformMap> maps = catalog::transform_maps_of(catalog_);
    std::vector<const catalog::TransformMap*> map_texts;
    // Keeps the order of `maps`, so that `issues[i]` below belongs to `maps[i]`.
    for (const catalog::ScopedTransformMap& map : maps) map_texts.push_back(map.map);
    const auto issues = catalog::validate_transform_maps(map_texts, std::move(stop));
    // The maps are evaluated once, but their issues are appended by kind, so that the value
    // provider references can be reported between the secret provider maps and the rest.
    auto check_maps = [&](catalog::ScopedTransformMap::Kind kind) {
        for (std::size_t i = 0; i < maps.size(); ++i)
            if (maps[i].kind == kind)
                append(errors, catalog::transform_issues_to_config_errors(maps[i].scope, issues[i]));
    };
    check_maps(catalog::ScopedTransformMap::Kind::secret_provider);

    for (const Chart* chart : charts)
        for (const catalog::ValueProviderRef& reference : chart->value_providers)
            if (!catalog::is_known_value_provider(reference.id))
                errors.push_back(ConfigError::unknown_value_provider(reference.id));

    check_maps(catalog::ScopedTransformMap::Kind::value_provider);
    check_maps(catalog::ScopedTransformMap::Kind::chart);

    // An empty list would break the contract that an answer, when present, holds at least one
    // error.
    if (errors.empty()) return std::nullopt;
    return errors;
}

// The presence marks tell a missing selection from an empty one, and the count marks where the ids
// end. Ids are hashed in the order selected, so reordering them changes the fingerprint.
std::string BundleExecutor::fingerprint(const Context& context) const {
    FingerprintHasher hasher;
    const auto& products = context.config.products;
    hasher.write_presence(products.has_value());
    if (products) {
        hasher.write_u64(products->bundles_to_install.size());
        for (const base::Uuid& id : products->bundles_to_install) hasher.write_uuid(id.bytes());
    }
    // The password is left out on purpose, and its copy here is wiped when
    // the credentials go.
    const auto credentials = config::resolve_harbor_credentials(context.config.settings.harbor, context.environment);
    hasher.write_presence(credentials.has_value());
    if (credentials) {
        hasher.write_text(credentials->host);
        hasher.write_text(credentials->username);
    }
    return std::move(hasher).finish();
}

}  // namespace installer_commons::engine::bundle

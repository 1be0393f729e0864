/*
 * Deploys one catalog module onto the run's cluster by driving helm and the given cluster writer
 * through a fixed sequence. A table of the repositories helm knows, filled from helm's own list
 * and extended as missing ones are added, ties the steps together: the chart checks and the chart
 * deployments both look up a chart's URL in it to get the name helm uses. Repositories therefore
 * have to be settled before either step, and namespaces, operators and secrets come before the
 * first chart that may rely on them. Chart checks may overlap; the writes to the cluster are
 * issued one after another.
 */
#include "commons/engine/bundle/module_deployer.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commons/base/concurrency.h"
#include "commons/base/log.h"
#include "commons/config/registry_credentials.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/catalog/transform_evaluation.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/helm/helm_client.h"
#include "commons/engine/telemetry/telemetry_collector.h"

namespace installer_commons::engine::bundle {
namespace {

constexpr const char* deployer_log_target = "installer_commons::executors::tasks::product::bundle_deployer";

using catalog::Chart;
using helm::HelmClient;
using helm::HelmClientOptions;
using helm::HelmError;
using helm::HelmKubeconfig;
using helm::HelmRelease;
using helm::HelmRepo;
using helm::RegisteredRepositories;

// Null means the chart is not located in a repository, and callers then skip the repository steps
// for it. The pointer reaches into the chart itself, so it is good only while that chart lives and
// keeps its location.
const platform::url::Url* repository_url(const Chart& chart) {
    const auto* repository = std::get_if<catalog::ChartLocation::Repository>(&chart.location.kind);
    return repository ? &repository->url : nullptr;
}

// Makes `registered` cover the URL of each repository chart, adding to helm whatever is missing.
// It stops at the first failure; repositories added before that stay both in helm and in the
// table.
base::Status ensure_repositories(const HelmClient& helm, const catalog::BundleDeployer& entry,
                                 RegisteredRepositories& registered) {
    // The first chart naming a URL stands for every chart sharing it.
    std::map<std::string, const platform::url::Url*> required;
    // Three charts from two URLs leave two entries here, so helm is asked for two additions at
    // most.
    for (const Chart& chart : entry.charts)
        if (const auto* url = repository_url(chart)) required.try_emplace(url->href(), url);

    // The map is walked in byte order of the URLs, so the names handed out do not depend on the
    // order of the charts.
    for (const auto& [text, url] : required) {
        if (registered.find(text)) {
            base::log::debug(deployer_log_target, "Repository '{}' already exists", text);
            continue;
        }
        // The name is chosen against the table as it stands now, including what earlier rounds of
        // this loop added.
        auto name = registered.free_name_for(*url);
        if (!name) return std::unexpected(std::move(name.error()));
        base::log::info(deployer_log_target, "Adding Helm repository '{}' from '{}'", *name, text);
        if (auto added = helm.add_repository(*name, text); !added) return std::unexpected(to_error(added.error()));
        base::log::info(deployer_log_target, "Successfully added repository '{}' from '{}'", *name, text);
        // Entered once helm has accepted the repository. Without this the next round could pick
        // the same name again, and verify_chart would not find the URL.
        registered.add(HelmRepo{.name = *name, .url = text});
    }
    return {};
}

// Runs on several threads at once, so it only reads its arguments. A chart without a repository
// passes unchecked.
base::Status verify_chart(const HelmClient& helm, const Chart& chart, const RegisteredRepositories& registered) {
    const auto* url = repository_url(chart);
    if (!url) return {};
    const HelmRepo* repo = registered.find(url->href());
    if (!repo)
        return base::fail(fmt::format(
            "Repository '{}' not found in repository list. This should have been added during repository validation.",
            url->href()));
    // The excerpts go into the log and the error text; helm is asked with the name and version as
    // the catalog holds them.
    const std::string name = catalog::catalog_excerpt(chart.name);
    const std::string version = catalog::catalog_excerpt(chart.version);
    base::log::info(deployer_log_target, "Checking if chart '{}' (version: {}) exists in repository '{}'", name,
                    version, repo->name);
    if (auto found = helm.chart_exists(repo->name, chart.name, chart.version); !found)
        return base::with_context(std::move(found),
                                  fmt::format("Failed to verify if chart '{}' (version: {}) exists in repository '{}'",
                                              name, version, repo->name));
    return {};
}

// Every repository chart is checked at once, each in its own helm process;
// all are awaited before the first failure in chart order is reported. The
// last check runs on this thread and the others on the shared pool, whose
// threads serve module after module (a module has one chart, most often).
base::Status verify_charts(const HelmClient& helm, const catalog::BundleDeployer& entry,
                           const RegisteredRepositories& registered) {
    if (entry.charts.empty()) return {};
    std::vector<base::TaskHandle<base::Status>> checks;
    // The early return above matters here: with no charts, size() - 1 would wrap around to a huge
    // count.
    checks.reserve(entry.charts.size() - 1);
    // With three charts, indexes 0 and 1 go to the pool and index 2 stays for this thread; with
    // one chart nothing is submitted.
    for (std::size_t i = 0; i + 1 < entry.charts.size(); ++i)
        checks.push_back(base::ThreadPool::shared().submit(
            [&helm, &chart = entry.charts[i], &registered] { return verify_chart(helm, chart, registered); }));
    base::Status last;
    // The submitted checks hold references to the client, the charts and the table. If this
    // thread's check throws, they have to finish before the exception leaves, or they could read
    // objects the caller is already destroying.
    try {
        last = verify_chart(helm, entry.charts.back(), registered);
    } catch (...) {
        for (auto& check : checks) check.wait(base::Deadline::never());
        throw;
    }
    // Filled in chart order with this thread's result last, so the error returned does not depend
    // on which check finished first.
    std::vector<base::Status> results;
    results.reserve(entry.charts.size());
    for (auto& check : checks) results.push_back(check.get());
    results.push_back(std::move(last));
    for (auto& result : results)
        if (!result)
            return std::unexpected(std::move(result.error())
                                       .context("Failed to verify all charts exist in their "
                                                "repositories"));
    return {};
}

bool names_secret_provider(const catalog::BundleDeployer& entry) {
    for (const Chart& chart : entry.charts)
        if (!chart.secret_providers.empty()) return true;
    return false;
}

}  // namespace

// The stop token reaches helm through the client's options, and the writers and the value
// evaluation as an argument; it is not tested between the phases.
base::Status deploy_module(const catalog::BundleDeployer& entry, catalog::InstallValues& values, Context& context,
                           ClusterWrites& writes, std::stop_token stop) {
    // Phase 1: the helm client for the run's cluster.
    auto found = run_cluster_connection(context);
    if (!found) return std::unexpected(std::move(found.error()));
    auto connection = std::move(*found);
    auto kubeconfig = connection->kubeconfig();
    if (!kubeconfig) return std::unexpected(kubeconfig.error().to_error());
    // The connection moves into the client together with the path, so a kubeconfig file that lasts
    // as long as its connection is still there for the later helm runs.
    auto created = HelmClient::create(HelmKubeconfig{kubeconfig->path, kubeconfig->context, std::move(connection)},
                                      HelmClientOptions{.runner = context.process_runner, .stop = stop});
    if (!created) return std::unexpected(to_error(created.error()));
    const HelmClient& helm = *created;

    // Phase 2: recorded before any cluster work, so a later run retries it.
    context.state.installed_modules.insert(entry.id);

    // Phases 3 and 4: registry credentials and login.
    auto credentials = config::resolve_harbor_credentials(context.config.settings.harbor, context.environment);
    if (!credentials) return base::fail("Missing Harbor configuration");
    // Both have to be empty to skip the login. With just one of them set the login is still
    // attempted, and its failure ends the deployment.
    if (credentials->username.empty() && credentials->password.empty()) {
        base::log::info(deployer_log_target,
                        "Harbor credentials are empty — using anonymous registry access, skipping login");
    } else if (auto login = helm.registry_login(credentials->host, credentials->username, credentials->password);
               !login) {
        return base::with_context(std::move(login), "Failed to login to Harbor OCI registry");
    }
    // The login was the last use of the username and password, so they are not kept through the
    // long phases that follow.
    credentials.reset();

    // Phase 5: repositories, known by URL under whatever name helm gave them.
    auto listed = helm.list_repositories();
    if (!listed) return std::unexpected(to_error(listed.error()));
    RegisteredRepositories registered(*listed);
    if (auto ensured = ensure_repositories(helm, entry, registered); !ensured)
        return std::unexpected(std::move(ensured.error()).context("Failed to ensure all required repositories exist"));

    // Phase 6: chart checks.
    if (auto verified = verify_charts(helm, entry, registered); !verified) return verified;

    // Phase 7: namespaces, each once, in byte order.
    std::set<std::string> namespaces{entry.namespace_};
    // A module in "apps" with a chart that names no namespace and an operator in "ops" gives the
    // two names "apps" and "ops". Phase 10 uses the same fallback, so a release goes to a
    // namespace ensured here.
    for (const Chart& chart : entry.charts) namespaces.insert(chart.namespace_.value_or(entry.namespace_));
    for (const catalog::Operator& op : entry.operators) namespaces.insert(op.namespace_);
    for (const std::string& name : namespaces) {
        base::Status ensured = writes.ensure_namespace(name, context, stop);
        if (!ensured)
            return std::unexpected(
                std::move(ensured.error())
                    .context(fmt::format("Failed to ensure namespace '{}'", catalog::catalog_excerpt(name)))
                    .context("Failed to ensure bundle namespaces"));
    }

    // Phase 8: operators.
    for (const catalog::Operator& op : entry.operators) {
        base::Status applied = writes.apply_operator(op, context, stop);
        if (!applied) return std::unexpected(std::move(applied.error()).context("Failed to install operator"));
    }

    // Phase 9: chart secrets, only when a chart asks for one.
    if (names_secret_provider(entry)) {
        base::Status secrets = writes.create_chart_secrets(entry, context, stop);
        if (!secrets) return std::unexpected(std::move(secrets.error()).context("Failed to create chart secrets"));
    }

    // Phase 10: charts, one after the other.
    const std::shared_ptr<catalog::InstallEvaluations> evaluations =
        context.install_evaluations ? context.install_evaluations : std::make_shared<catalog::InstallEvaluations>();
    // Collected now and reported after the loop: when the third chart fails, the first two are not
    // counted either.
    std::vector<bool> existed;
    existed.reserve(entry.charts.size());
    for (const Chart& chart : entry.charts) {
        // Values are made just before their own chart deploys, so an error in a later chart's
        // values appears after the earlier charts are already on the cluster. The evaluations are
        // shared with the rest of the install when the context has them, otherwise among this
        // module's charts.
        auto made = values.chart_values(chart, context.value_providers, context.run_inputs(), *evaluations, stop);
        if (!made) return std::unexpected(std::move(made.error()));
        HelmRelease release = HelmRelease::from_chart(chart, std::move(*made));
        release.namespace_name = chart.namespace_.value_or(entry.namespace_);
        // A chart from elsewhere keeps the release as from_chart made it.
        if (const auto* url = repository_url(chart)) {
            const HelmRepo* repo = registered.find(url->href());
            if (!repo)
                return base::fail(
                    fmt::format("Repository '{}' not found. This should have been added during repository validation.",
                                url->href()));
            release.repository_name = repo->name;
        }
        auto deployed = helm.deploy_chart(std::move(release));
        if (!deployed)
            return std::unexpected(
                to_error(deployed.error())
                    .context(fmt::format("Failed to deploy chart '{}'", catalog::catalog_excerpt(chart.name))));
        existed.push_back(*deployed);
    }

    // Phase 11: the collector's chart counters.
    if (context.telemetry)
        for (bool release_existed : existed) context.telemetry->record_chart_deployed(release_existed);
    return {};
}

}  // namespace installer_commons::engine::bundle

/*
 * Installs one operator by the method its catalog entry names, running either helm or kubectl as a
 * child process against the run's cluster. The helm path turns the operator into a chart, makes
 * sure its repository is registered and deploys it as a release. The kubectl path applies the
 * manifest and then waits for the rollout, where a failed wait is logged and still counts as
 * success. Both paths take the cluster from the run's connection and pass on the caller's runner
 * and stop token.
 */
#include "commons/engine/bundle/operator_applier.h"

#include <fmt/format.h>

#include "commons/base/log.h"
#include "commons/base/utf8.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/core/context.h"
#include "commons/engine/helm/helm_client.h"
#include "commons/engine/helm/helm_output.h"

namespace installer_commons::engine::bundle {
namespace {

constexpr std::string_view log_target = "installer_commons::executors::tasks::product::models::operator";

using helm::helm_error_text;
using helm::HelmClient;
using helm::HelmClientOptions;
using helm::HelmError;
using helm::HelmRelease;
using helm::max_helm_error_bytes;
using helm::RegisteredRepositories;

using Connection = std::shared_ptr<const cluster::ClusterConnection>;

// Takes the connection by value because the helm client keeps it for the runs it makes. Helm's
// repositories are listed even for a chart that comes from elsewhere.
base::Status apply_with_helm(const catalog::Operator& op, const catalog::ChartLocation& location, Connection connection,
                             const OperatorApplierOptions& options) {
    HelmClientOptions helm_options;
    helm_options.runner = options.runner;
    helm_options.stop = options.stop;
    auto helm = HelmClient::create(std::move(connection), std::move(helm_options));
    if (!helm) return std::unexpected(to_error(helm.error()));
    auto listed = helm->list_repositories();
    if (!listed) return std::unexpected(to_error(listed.error()));
    RegisteredRepositories registered(*listed);

    // The operator is dressed as a chart so it goes through the same release code as a module's
    // own charts. Its name serves as the chart's name.
    catalog::Chart chart;
    chart.name = op.name;
    chart.version = op.version;
    chart.location = location;
    chart.values = op.values;
    chart.namespace_ = op.namespace_;
    // Unlike the call with ready-made values, this form can fail, so it is checked before anything
    // is added to helm.
    auto made = HelmRelease::from_chart(chart);
    if (!made) return std::unexpected(to_error(made.error()));
    HelmRelease release = std::move(*made);

    if (const auto* repository = std::get_if<catalog::ChartLocation::Repository>(&location.kind)) {
        const std::string& url = repository->url.href();
        if (!registered.find(url)) {
            auto name = registered.free_name_for(repository->url);
            if (!name) return std::unexpected(std::move(name.error()));
            base::log::info(log_target, "Adding Helm repository '{}' from '{}'", *name, url);
            if (auto added = helm->add_repository(*name, url); !added) return std::unexpected(to_error(added.error()));
            // Needed by the lookup below, which dereferences its result unchecked: from here on
            // the URL is in the table whether helm knew it before or it was just added.
            registered.add({*name, url});
        }
        // Addressed through the name helm knows the URL by, as the module's
        // own charts are: a name derived afresh may belong to nothing.
        release.repository_name = registered.find(url)->name;
    }
    if (auto deployed = helm->deploy_chart(std::move(release)); !deployed) {
        return std::unexpected(to_error(deployed.error()));
    }
    return {};
}

// What one kubectl run needs to find its program and its cluster. Holding one means both were
// resolved.
struct KubectlRun {
    cluster::ResolvedKubeconfig kubeconfig;
    std::filesystem::path program;
};

// Resolves the kubeconfig before looking for the program, so a connection problem is reported
// ahead of a missing kubectl.
base::Result<KubectlRun> prepare_kubectl(const cluster::ClusterConnection& connection) {
    auto resolved = connection.kubeconfig();
    if (!resolved) return std::unexpected(resolved.error().to_error());
    auto program = base::find_program("kubectl");
    if (!program) {
        return std::unexpected(
            base::Error("no executable named kubectl on the search path").context("kubectl binary not found in PATH"));
    }
    return KubectlRun{std::move(*resolved), std::move(*program)};
}

// An error result means the process could not be run. A nonzero exit or a stop comes back as an
// output, so callers have to look at `cancelled` and `success()` themselves.
base::Result<base::ProcessOutput> run_kubectl(const KubectlRun& kubectl, std::vector<std::string> args,
                                              const OperatorApplierOptions& options) {
    base::Command command;
    command.program = kubectl.program.string();
    // The context option goes ahead of the subcommand: {"apply", "-f", "x"} for the context "prod"
    // becomes --context prod apply -f x. The arguments stay a list, so a path with spaces remains
    // one argument.
    command.args = {"--context", kubectl.kubeconfig.context};
    command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    // Set in the child's environment, which leaves this process and other children untouched.
    command.env["KUBECONFIG"] = kubectl.kubeconfig.path.string();
    // Only its error text is read; what kubectl prints besides is dropped.
    command.standard_output_limit = max_helm_error_bytes;
    command.standard_error_limit = max_helm_error_bytes;
    // With no input to read, kubectl cannot sit waiting for an answer from a terminal.
    command.standard_input = base::ProcessInput::none();
    command.stop = options.stop;
    auto& runner = options.runner ? *options.runner : base::real_process_runner();
    return runner.run(command);
}

// Success means the manifest was applied, not that the operator is ready: the rollout wait can
// fail and leave just a warning.
base::Status apply_with_kubectl(const catalog::Operator& op, const std::string& manifest,
                                const cluster::ClusterConnection& connection, const OperatorApplierOptions& options) {
    {
        auto kubectl = prepare_kubectl(connection);
        if (!kubectl) return std::unexpected(std::move(kubectl.error()));
        base::log::info(log_target, "Applying operator manifest via kubectl: {}", manifest);
        auto applied = run_kubectl(*kubectl, {"apply", "--server-side", "-f", manifest}, options);
        if (!applied) return std::unexpected(std::move(applied.error()).context("Failed to execute kubectl apply"));
        // Looked at before the exit status, so a stopped run is reported as stopped and not as a
        // kubectl failure.
        if (applied->cancelled) {
            return std::unexpected(base::Error("the run was stopped").context("Failed to execute kubectl apply"));
        }
        if (!applied->success())
            return base::fail("kubectl apply failed: " +
                              helm_error_text(applied->standard_error, applied->standard_error_dropped));
        base::log::info(log_target, "Successfully applied operator manifest via kubectl");
    }

    auto kubectl = prepare_kubectl(connection);
    if (!kubectl) return std::unexpected(std::move(kubectl.error()));
    base::log::info(log_target, "Waiting for deployment '{}' to be ready in namespace '{}'...", op.name, op.namespace_);
    auto rollout = run_kubectl(
        *kubectl, {"rollout", "status", "-w", "deployment/" + op.name, "--namespace=" + op.namespace_}, options);
    if (!rollout)
        return std::unexpected(std::move(rollout.error()).context("Failed to execute kubectl rollout status"));
    // The order matters more here than for the apply: tested after success(), a stop would turn
    // into the warning below and the install would carry on.
    if (rollout->cancelled) {
        return std::unexpected(base::Error("the run was stopped").context("Failed to execute kubectl rollout status"));
    }
    if (!rollout->success()) {
        // The Deployment is looked up by the operator's name, so a manifest that names its
        // Deployment differently ends up here although it was applied.
        base::log::warn(log_target, "Deployment '{}' rollout status check failed: {}", op.name,
                        helm_error_text(rollout->standard_error, rollout->standard_error_dropped));
        return {};
    }
    base::log::info(log_target, "Deployment '{}' is ready in namespace '{}'", op.name, op.namespace_);
    return {};
}

}  // namespace

// Chooses the path by the method stored in the operator. The connection comes from the context's
// run state, so a context without a cluster fails before any program starts.
base::Status apply_operator(const catalog::Operator& op, const Context& context,
                            const OperatorApplierOptions& options) {
    auto found = run_cluster_connection(context);
    if (!found) return std::unexpected(std::move(found.error()));
    auto connection = std::move(*found);
    if (const auto* helm = std::get_if<catalog::DeploymentMethod::Helm>(&op.method.kind)) {
        return apply_with_helm(op, helm->location, std::move(connection), options);
    }
    // Kubectl borrows the connection, and this function's own share keeps it, with its kubeconfig,
    // alive until both runs are over. std::get throws if the method is neither of the two kinds.
    return apply_with_kubectl(op, std::get<catalog::DeploymentMethod::Kubectl>(op.method.kind).yaml_path, *connection,
                              options);
}

}  // namespace installer_commons::engine::bundle

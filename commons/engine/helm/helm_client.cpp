/*
 * Runs the helm program for one cluster and turns its answers into typed results. Each operation
 * builds an argument list, command() adds the cluster's context, environment and limits, the
 * runner executes it, and finish() maps the outcome to text or a HelmError. The listing methods
 * then parse that text as a JSON array and read it entry by entry, failing on the first bad one.
 * Choosing a name for a new repository is separate and works purely on the listing already read.
 */
#include "commons/engine/helm/helm_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/utf8.h"
#include "commons/engine/helm/helm_output.h"

namespace installer_commons::engine::helm {
namespace {

using nlohmann::json;

// This text differs from the namespace of the code, so a log filter by target has to use it as
// written here.
constexpr std::string_view log_target = "installer_commons::executors::tasks::product::models::helm_client";

// T can't be deduced from the error, so callers name it.
template <typename T>
HelmResult<T> failed(HelmError error) {
    return std::unexpected(std::move(error));
}

// The array check comes before the conversion, so a well-formed answer of another shape, such as a
// single object, comes back as an error instead of failing inside get().
HelmResult<std::vector<json>> read_array(std::string_view output) {
    auto parsed = parse_helm_json(output);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto is_array = expect_array(*parsed); !is_array) return std::unexpected(is_array.error());
    return parsed->get<std::vector<json>>();
}

// Fields are read in turn and the first unusable one decides the error: an entry with a name but
// no url gives "missing field `url`". Extra fields are ignored.
HelmResult<HelmRepo> read_repo(const json& entry) {
    if (auto ok = expect_object(entry, "HelmRepo"); !ok) return std::unexpected(ok.error());
    auto name = required_text(entry, "name");
    if (!name) return std::unexpected(name.error());
    auto url = required_text(entry, "url");
    if (!url) return std::unexpected(url.error());
    return HelmRepo{std::move(*name), std::move(*url)};
}

// The JSON key is "namespace", stored as namespace_name; the initialiser at the end relies on the
// field order name, namespace, chart.
HelmResult<HelmListEntry> read_list_entry(const json& entry) {
    if (auto ok = expect_object(entry, "HelmListEntry"); !ok) return std::unexpected(ok.error());
    auto name = required_text(entry, "name");
    if (!name) return std::unexpected(name.error());
    auto namespace_name = required_text(entry, "namespace");
    if (!namespace_name) return std::unexpected(namespace_name.error());
    auto chart = required_text(entry, "chart");
    if (!chart) return std::unexpected(chart.error());
    return HelmListEntry{std::move(*name), std::move(*namespace_name), std::move(*chart)};
}

}  // namespace

// Members are initialised in the order the class declares them. The path and context are copied
// out of `kubeconfig` before resolved_kubeconfig_ moves from it, so that declaration order must
// stay. The runner is held as a plain pointer: one passed in the options must outlive the client
// and its copies.
HelmClient::HelmClient(std::string helm_path, HelmKubeconfig kubeconfig, HelmClientOptions options)
    : helm_path_(std::move(helm_path)),
      kubeconfig_(kubeconfig.path),
      kube_context_(kubeconfig.context),
      resolved_kubeconfig_(std::move(kubeconfig)),
      runner_(options.runner ? options.runner : &base::real_process_runner()),
      stop_(std::move(options.stop)),
      registry_login_limit_(options.registry_login_limit) {}

HelmResult<HelmClient> HelmClient::create(HelmKubeconfig kubeconfig, HelmClientOptions options) {
    // PATH is searched even when the options bring their own runner.
    auto found = base::find_program("helm");
    if (!found) return failed<HelmClient>(HelmError::not_found("Helm binary not found in PATH"));
    std::string helm_path = base::decode_utf8_lossy(found->native());
    // Logged before the return below moves `kubeconfig` away.
    base::log::debug(log_target, "Using kubeconfig: {} with context: {}", kubeconfig.path.string(),
                     base::sanitize_for_message(kubeconfig.context));
    return HelmClient(std::move(helm_path), std::move(kubeconfig), std::move(options));
}

// The connection must not be null, as it is used at once. It then becomes the holder, which keeps
// its temporary kubeconfig file in place while the client lives.
HelmResult<HelmClient> HelmClient::create(std::shared_ptr<const cluster::ClusterConnection> connection,
                                          HelmClientOptions options) {
    auto resolved = connection->kubeconfig();
    if (!resolved) return failed<HelmClient>(HelmError::other(resolved.error().to_error()));
    return create(HelmKubeconfig{std::move(resolved->path), std::move(resolved->context), std::move(connection)},
                  std::move(options));
}

// Builds what every run has in common. With the context "ops-context", {"repo", "update"} becomes
// "--kube-context ops-context repo update", and the kubeconfig path travels in the environment
// instead of the arguments. A caller may still change the command before running it, as
// registry_login does.
base::Command HelmClient::command(std::vector<std::string> args) const {
    base::Command command;
    command.program = helm_path_;
    if (kube_context_) command.args = {"--kube-context", *kube_context_};
    command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    if (kubeconfig_) command.env["KUBECONFIG"] = kubeconfig_->string();
    // helm's own settings: where the operator keeps its repositories, caches
    // and registry logins. Nothing else of the installer's environment, which
    // holds its secrets, reaches helm or its plugins.
    command.inherit_env = {"HELM_*"};
    // One byte over the JSON bound is enough to refuse an answer as too long.
    command.standard_output_limit = max_helm_json_bytes + 1;
    command.standard_error_limit = max_helm_error_bytes;
    // No prompt may wait for an answer that never comes.
    command.standard_input = base::ProcessInput::none();
    command.stop = stop_;
    return command;
}

// The order of the checks matters: a run that never started has no output to look at, and a
// stopped one is reported as stopped whatever its exit code. Time-outs aren't told apart here, so
// a caller that sets a time limit checks timed_out first.
HelmResult<std::string> HelmClient::finish(const base::Result<base::ProcessOutput>& run) const {
    if (!run)
        return failed<std::string>(
            HelmError::command_failed("Failed to execute helm command: " + run.error().message(), run.error()));
    if (run->cancelled)
        return failed<std::string>(HelmError::command_failed("Failed to execute helm command: the run was stopped"));
    if (run->exit_code == 0) return helm_output_text(run->standard_output);
    // The count of dropped bytes goes along so that the text can show it was cut.
    return failed<std::string>(
        HelmError::command_failed(helm_error_text(run->standard_error, run->standard_error_dropped)));
}

HelmResult<std::string> HelmClient::run(base::Command command) const {
    // The arguments stay out of the log: one of them may be a secret someone
    // passes some day.
    base::log::debug(log_target, "Executing: {} with args", helm_path_);
    return finish(runner_->run(command));
}

HelmResult<std::string> HelmClient::execute(std::vector<std::string> args) const {
    return run(command(std::move(args)));
}

// Every command is built before the first one starts. Each run gets its own answer, so one failure
// leaves the others' results intact.
std::vector<HelmResult<std::string>> HelmClient::execute_together(
    std::vector<std::vector<std::string>> args_list) const {
    std::vector<base::Command> commands;
    commands.reserve(args_list.size());
    for (auto& args : args_list) {
        base::log::debug(log_target, "Executing: {} with args", helm_path_);
        commands.push_back(command(std::move(args)));
    }
    auto ran = runner_->run_together(commands);
    std::vector<HelmResult<std::string>> answers;
    answers.reserve(ran.size());
    for (const auto& run : ran) answers.push_back(finish(run));
    return answers;
}

// Doesn't go through execute(), because this run needs its own standard input and time limit.
HelmResult<void> HelmClient::registry_login(std::string_view host, std::string_view username,
                                            const base::SecretText& password) const {
    base::log::info(log_target, "Logging into OCI registry: {}", host);
    auto login = command({"registry", "login", std::string(host), "-u", std::string(username), "--password-stdin"});
    // Replaces the empty input set by command(); --password-stdin makes helm read the password
    // from here.
    login.standard_input = base::ProcessInput::bytes(password);
    login.time_limit = registry_login_limit_;
    base::log::debug(log_target, "Executing: {} with args", helm_path_);
    auto ran = runner_->run(login);
    // Checked before finish(), which would otherwise report the killed child as an ordinary
    // failure. `ran` is tested first because a run that never started has no timed_out to read.
    if (ran && ran->timed_out) {
        return std::unexpected(HelmError::command_failed(
            fmt::format("Failed to login to OCI registry '{}' after {} seconds", host, registry_login_limit_.count())));
    }
    auto result = finish(ran);
    if (!result) {
        // The new message already contains the inner one. The inner error is passed as well so
        // that causes beneath it, such as the system's reason for a failed start, are kept.
        return std::unexpected(HelmError::command_failed(
            fmt::format("Failed to login to OCI registry '{}': {}", host, result.error().message()),
            to_error(result.error())));
    }
    base::log::info(log_target, "✓ Successfully logged into OCI registry: {}", host);
    return {};
}

HelmResult<std::vector<HelmRepo>> HelmClient::list_repositories() const {
    base::log::debug(log_target, "Listing Helm repositories");
    auto output = execute({"repo", "list", "--output", "json"});
    if (!output) {
        return failed<std::vector<HelmRepo>>(HelmError::command_failed(
            "Failed to list Helm repositories: " + output.error().message(), to_error(output.error())));
    }
    auto entries = read_array(*output);
    if (!entries) return std::unexpected(entries.error());
    std::vector<HelmRepo> repositories;
    repositories.reserve(entries->size());
    for (const auto& entry : *entries) {
        auto repo = read_repo(entry);
        // One unreadable entry fails the whole listing, so a caller never works from a partial
        // one.
        if (!repo) return std::unexpected(repo.error());
        repositories.push_back(std::move(*repo));
    }
    base::log::debug(log_target, "Found {} Helm repository(ies)", repositories.size());
    return repositories;
}

// The two steps are reported separately. When the update fails, the result is an error although
// helm has already added the repository.
HelmResult<void> HelmClient::add_repository(std::string_view name, std::string_view url) const {
    if (auto added = execute({"repo", "add", std::string(name), std::string(url)}); !added) {
        return std::unexpected(HelmError::command_failed(
            fmt::format("Failed to add Helm repository '{}' from '{}': {}", name, url, added.error().message()),
            to_error(added.error())));
    }
    if (auto updated = execute({"repo", "update"}); !updated) {
        return std::unexpected(HelmError::command_failed(
            "Failed to update Helm repositories: " + updated.error().message(), to_error(updated.error())));
    }
    base::log::info(log_target, "Successfully added Helm repository '{}' from '{}'", name, url);
    return {};
}

HelmResult<void> HelmClient::chart_exists(std::string_view repository_name, std::string_view chart_name,
                                          const std::optional<std::string>& version) const {
    std::vector<std::string> args = {"show", "chart", fmt::format("{}/{}", repository_name, chart_name)};
    // Without a version the flag is left out altogether and helm picks the chart version itself.
    if (version) {
        args.push_back("--version");
        args.push_back(*version);
    }
    if (auto shown = execute(std::move(args)); !shown) {
        return std::unexpected(HelmError::command_failed(
            fmt::format("Failed to check if chart '{}/{}' exists in repository '{}': {}", repository_name, chart_name,
                        repository_name, shown.error().message()),
            to_error(shown.error())));
    }
    return {};
}

HelmResult<DeployedCharts> HelmClient::list_deployed_charts() const {
    base::log::debug(log_target, "Listing deployed Helm charts across all namespaces");
    auto output = execute({"list", "--all-namespaces", "--deployed", "--max", "1000", "--output", "json"});
    if (!output) {
        return failed<DeployedCharts>(HelmError::command_failed(
            "Failed to list deployed Helm charts: " + output.error().message(), to_error(output.error())));
    }
    auto entries = read_array(*output);
    if (!entries) return std::unexpected(entries.error());
    DeployedCharts charts;
    for (const auto& entry : *entries) {
        auto listed = read_list_entry(entry);
        if (!listed) return std::unexpected(listed.error());
        // Of entries with the same namespace and chart the first stays.
        charts.insert(DeployedChart::from(*listed));
    }
    // This counts the set, so it can be lower than the number of releases helm listed.
    base::log::debug(log_target, "Found {} deployed Helm chart(s)", charts.size());
    return charts;
}

// The port and path play no part, so different repositories on one host get the same name;
// free_name_for() tells them apart. Colons occur in IPv6 hosts: [2001:db8::1] becomes
// [2001-db8--1].
base::Result<std::string> repository_name_from_url(const platform::url::Url& url) {
    if (url.host().empty()) return base::fail("Invalid repository URL: missing host in " + url.href());
    std::string name = url.host();
    std::replace(name.begin(), name.end(), '.', '-');
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}

RegisteredRepositories::RegisteredRepositories(const std::vector<HelmRepo>& listed) {
    for (const auto& repo : listed) add(repo);
}

// Returns a pointer into the map, or null for an unknown URL. A later add() with the same URL
// overwrites the entry it points to.
const HelmRepo* RegisteredRepositories::find(std::string_view url) const {
    auto it = by_url_.find(url);
    return it == by_url_.end() ? nullptr : &it->second;
}

// Names are only ever added: when an entry replaces another with the same URL, the older name
// stays taken. The URL is copied first because `repo` itself is moved in the same call that needs
// the key.
void RegisteredRepositories::add(HelmRepo repo) {
    names_.insert(repo.name);
    auto url = repo.url;
    by_url_.insert_or_assign(std::move(url), std::move(repo));
}

// The name isn't reserved: until the caller passes the new repository to add(), a second call
// gives the same answer.
base::Result<std::string> RegisteredRepositories::free_name_for(const platform::url::Url& url) const {
    auto base_name = repository_name_from_url(url);
    // A URL without a host leaves here too, with its error unchanged.
    if (!base_name || !names_.contains(*base_name)) return base_name;
    // At most names_.size() candidates can be taken, so this ends.
    for (std::size_t suffix = 2;; ++suffix) {
        auto candidate = fmt::format("{}-{}", *base_name, suffix);
        if (!names_.contains(candidate)) return candidate;
    }
}

}  // namespace installer_commons::engine::helm

#pragma once
// The external helm program, driven against one cluster. Every run goes
// through one runner that pins it to the cluster's kubeconfig file and
// context, keeps secrets off its command line and its environment, gives it
// an empty standard input so no prompt can hang it, and turns a failure into a
// HelmError carrying helm's own standard-error text.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/base/process.h"
#include "commons/base/secret_text.h"
#include "commons/config/settings.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/helm/deployed_charts.h"
#include "commons/engine/helm/helm_error.h"
#include "commons/engine/helm/helm_release.h"
#include "commons/platform/url/url.h"

namespace installer_commons::engine::helm {

// The kubeconfig file and context every run of a client receives. `holder`
// keeps a temporary kubeconfig file alive for as long as the client (and its
// copies) live; empty when the file is the operator's own.
struct HelmKubeconfig {
    std::filesystem::path path;
    std::string context;
    std::shared_ptr<const void> holder;
};

struct HelmClientOptions {
    // The real runner when not given.
    base::ProcessRunner* runner = nullptr;
    // A stop request ends the helm child of every run still going.
    std::stop_token stop;
    // How long a registry login may take before its child is killed.
    std::chrono::seconds registry_login_limit{60};
};

// One entry of helm's repository list.
struct HelmRepo {
    std::string name;
    std::string url;
    friend bool operator==(const HelmRepo&, const HelmRepo&) = default;
};

// What "get metadata" reports of a release.
struct ReleaseMetadata {
    std::string name;
    std::string chart;
    std::string version;
    std::string app_version;
    std::string namespace_name;
    std::uint32_t revision = 0;
    std::string status;
    friend bool operator==(const ReleaseMetadata&, const ReleaseMetadata&) = default;
};

class HelmClient {
public:
    // Finds helm on PATH; without it the kubeconfig holder is released at
    // once (a temporary kubeconfig file goes with it).
    static HelmResult<HelmClient> create(HelmKubeconfig kubeconfig, HelmClientOptions options = {});
    // Through the run's connection to its cluster: the connection's
    // kubeconfig for helm (for token and certificate access its temporary
    // file, which lives as long as the connection, and the client holds it).
    static HelmResult<HelmClient> create(std::shared_ptr<const cluster::ClusterConnection> connection,
                                         HelmClientOptions options = {});

    const std::string& helm_path() const { return helm_path_; }
    const std::optional<std::filesystem::path>& kubeconfig() const { return kubeconfig_; }
    const std::optional<std::string>& kube_context() const { return kube_context_; }

    // Runs helm with "--kube-context" and the context before `args`; helm's
    // standard output as text, invalid UTF-8 replaced.
    HelmResult<std::string> execute(std::vector<std::string> args) const;
    // Each argument list as execute() runs it, all at once; the answers in
    // the same order.
    std::vector<HelmResult<std::string>> execute_together(std::vector<std::vector<std::string>> args_list) const;

    // "registry login" with the password on helm's standard input, never on
    // its command line; ended (and its child killed) after the login limit.
    HelmResult<void> registry_login(std::string_view host, std::string_view username,
                                    const base::SecretText& password) const;
    HelmResult<std::vector<HelmRepo>> list_repositories() const;
    // Adds the repository, then refreshes every repository's index.
    HelmResult<void> add_repository(std::string_view name, std::string_view url) const;
    // Succeeds when helm can show the chart (at that version, when given).
    HelmResult<void> chart_exists(std::string_view repository_name, std::string_view chart_name,
                                  const std::optional<std::string>& version) const;
    // Deployed releases of every namespace (at most 1000), one per namespace
    // and chart text.
    HelmResult<DeployedCharts> list_deployed_charts() const;

    HelmResult<nlohmann::json> get_release_values(std::string_view name, std::string_view namespace_name) const;
    HelmResult<ReleaseMetadata> get_release_metadata(std::string_view name, std::string_view namespace_name) const;
    // Rebuilds a local chart's dependencies, dropping a stale Chart.lock first.
    HelmResult<void> build_dependencies(const std::filesystem::path& chart_folder) const;
    // Makes the release match: left alone when deployed at the same version
    // with equal values, upgraded when it exists otherwise, installed when
    // absent. True when the release already existed.
    HelmResult<bool> deploy_chart(HelmRelease release) const;

private:
    HelmClient(std::string helm_path, HelmKubeconfig kubeconfig, HelmClientOptions options);

    base::Command command(std::vector<std::string> args) const;
    HelmResult<std::string> finish(const base::Result<base::ProcessOutput>& run) const;
    HelmResult<std::string> run(base::Command command) const;

    std::string helm_path_;
    std::optional<std::filesystem::path> kubeconfig_;
    std::optional<std::string> kube_context_;
    HelmKubeconfig resolved_kubeconfig_;
    base::ProcessRunner* runner_;
    std::stop_token stop_;
    std::chrono::seconds registry_login_limit_;
};

// The repository name helm is given for a URL: its host with "." and ":"
// turned into "-" ("10-1-2-3" for https://10.1.2.3:8443/charts).
base::Result<std::string> repository_name_from_url(const platform::url::Url& url);

// The repositories helm knows, by URL exactly as helm prints it, and every
// name in use, so that a repository is found under whatever name it was
// registered and a new one never takes a name already given to another.
class RegisteredRepositories {
public:
    // A later entry with the same URL replaces an earlier one.
    explicit RegisteredRepositories(const std::vector<HelmRepo>& listed);

    const HelmRepo* find(std::string_view url) const;
    void add(HelmRepo repo);
    // repository_name_from_url's name when no registered repository uses it,
    // else that name followed by "-2", "-3", ... (the first free one).
    base::Result<std::string> free_name_for(const platform::url::Url& url) const;

private:
    std::map<std::string, HelmRepo, std::less<>> by_url_;
    std::set<std::string, std::less<>> names_;
};

}  // namespace installer_commons::engine::helm

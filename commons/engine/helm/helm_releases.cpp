// The release operations of HelmClient: the two queries, the dependency
// build of a local chart, and the idempotent deploy.

#include <fmt/format.h>

#include <system_error>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/engine/helm/helm_client.h"
#include "commons/engine/helm/helm_output.h"

namespace installer_commons::engine::helm {
namespace {

using nlohmann::json;

constexpr std::string_view helm_log_target = "installer_commons::executors::tasks::product::models::helm_client";

// Fills a local record and returns at the first key that cannot be read, so the caller gets a
// complete record or an error, never a half-filled one.
HelmResult<ReleaseMetadata> read_metadata(const json& object) {
    if (auto ok = expect_object(object, "ReleaseMetadata"); !ok) return std::unexpected(ok.error());
    ReleaseMetadata metadata;
    // Only the first element spells std::pair, which fixes the element type for the plain braces
    // after it. The loop copies each pair, but the copied pointer still leads into metadata.
    for (auto [key, field] : {std::pair{"name", &metadata.name},
                              {"chart", &metadata.chart},
                              {"version", &metadata.version},
                              {"appVersion", &metadata.app_version},
                              {"namespace", &metadata.namespace_name}}) {
        auto text = required_text(object, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto revision = required_u32(object, "revision");
    if (!revision) return std::unexpected(revision.error());
    metadata.revision = *revision;
    auto status = required_text(object, "status");
    if (!status) return std::unexpected(status.error());
    metadata.status = std::move(*status);
    return metadata;
}

bool is_local(const catalog::ChartLocation& location) {
    return std::holds_alternative<catalog::ChartLocation::Local>(location.kind);
}

}  // namespace

namespace {

// Copies the views into owned strings, so the arguments stay valid after the caller's text is
// gone. For "values", "web" and "apps" the result is get values web --namespace apps --output
// json.
std::vector<std::string> release_query(std::string_view what, std::string_view name, std::string_view namespace_name) {
    return {"get", std::string(what), std::string(name), "--namespace", std::string(namespace_name), "--output",
            "json"};
}

// Takes the command's result instead of running it, so a single execute and one answer of
// execute_together share this code. A failed command is wrapped with release and namespace; a
// parse error is passed on as it is.
HelmResult<json> read_release_values(HelmResult<std::string> output, std::string_view name,
                                     std::string_view namespace_name) {
    if (!output) {
        return std::unexpected(
            HelmError::command_failed(fmt::format("Failed to get values for release '{}' in namespace '{}': {}", name,
                                                  namespace_name, output.error().message()),
                                      to_error(output.error())));
    }
    auto values = parse_helm_json(*output);
    if (!values) return std::unexpected(values.error());
    base::log::debug(helm_log_target, "Retrieved values for release '{}' in namespace '{}'", name, namespace_name);
    return std::move(*values);
}

// Works as read_release_values does, with one more step: the parsed document must also hold the
// fields read_metadata requires, so valid JSON that lacks one is an error too.
HelmResult<ReleaseMetadata> read_release_metadata(HelmResult<std::string> output, std::string_view name,
                                                  std::string_view namespace_name) {
    if (!output) {
        return std::unexpected(
            HelmError::command_failed(fmt::format("Failed to get metadata for release '{}' in namespace '{}': {}", name,
                                                  namespace_name, output.error().message()),
                                      to_error(output.error())));
    }
    auto parsed = parse_helm_json(*output);
    if (!parsed) return std::unexpected(parsed.error());
    return read_metadata(*parsed);
}

}  // namespace

HelmResult<json> HelmClient::get_release_values(std::string_view name, std::string_view namespace_name) const {
    return read_release_values(execute(release_query("values", name, namespace_name)), name, namespace_name);
}

HelmResult<ReleaseMetadata> HelmClient::get_release_metadata(std::string_view name,
                                                             std::string_view namespace_name) const {
    return read_release_metadata(execute(release_query("metadata", name, namespace_name)), name, namespace_name);
}

// The order matters: Chart.lock goes first, since helm dependency build follows a lock file when
// it finds one and resolves from Chart.yaml only without it. The chart folder itself is changed by
// this call.
HelmResult<void> HelmClient::build_dependencies(const std::filesystem::path& chart_folder) const {
    base::log::info(helm_log_target, "Building dependencies for local chart at '{}'", chart_folder.string());
    auto lock_file = chart_folder / "Chart.lock";
    std::error_code error;
    // A failed existence check counts as "absent": helm then reports what it finds.
    if (std::filesystem::exists(lock_file, error) && !error) {
        base::log::debug(helm_log_target, "Removing stale Chart.lock at '{}'", lock_file.string());
        // remove returns false both when the file is already gone and when it fails. Only a set
        // error code counts as a failure, so a lock file that vanished since the check does not
        // stop the build.
        if (!std::filesystem::remove(lock_file, error) && error) {
            return std::unexpected(HelmError::command_failed(
                fmt::format("Failed to remove Chart.lock at '{}': {}", lock_file.string(), error.message())));
        }
    }
    if (auto built = execute({"dependency", "build", chart_folder.string()}); !built) {
        return std::unexpected(
            HelmError::command_failed(fmt::format("Failed to build dependencies for chart at '{}': {}",
                                                  chart_folder.string(), built.error().message()),
                                      to_error(built.error())));
    }
    base::log::info(helm_log_target, "Successfully built dependencies for chart at '{}'", chart_folder.string());
    return {};
}

// Compares what is deployed with what is wanted, and changes the cluster only on a difference.
// Returns true when the release was there before, whether skipped or upgraded, and false after a
// fresh install. The release is taken by value because the temporary values file is added to its
// list.
HelmResult<bool> HelmClient::deploy_chart(HelmRelease release) const {
    // Both queries at once.
    std::vector<std::vector<std::string>> queries;
    // The answers are read back by position below: values at index 0, metadata at index 1. Change
    // both places together.
    queries.push_back(release_query("values", release.name, release.namespace_name));
    queries.push_back(release_query("metadata", release.name, release.namespace_name));
    const std::string version_text = release.version.value_or("");
    bool exists = false;
    bool unchanged = false;
    {
        // The reported values may be as large as the release's own text,
        // and many times that as a document: held only to be compared.
        auto answers = execute_together(std::move(queries));
        // A failed query is not returned to the caller. It only leaves exists false, which sends
        // the release down the install path.
        HelmResult<json> current_values =
            read_release_values(std::move(answers[0]), release.name, release.namespace_name);
        HelmResult<ReleaseMetadata> metadata =
            read_release_metadata(std::move(answers[1]), release.name, release.namespace_name);
        exists = current_values && metadata;
        // The chain starts with exists because both results may be dereferenced only when they
        // hold a value. A status such as "failed" leads to an upgrade even if version and values
        // match.
        unchanged = exists && metadata->status == "deployed" && metadata->version == version_text &&
                    values_equal(*current_values, release.values);
    }
    if (unchanged) {
        base::log::info(
            helm_log_target,
            "Release '{}' already deployed at version '{}' with identical values in namespace '{}', skipping",
            release.name, version_text, release.namespace_name);
        return true;
    }
    if (exists)
        base::log::info(helm_log_target, "Release '{}' already exists in namespace '{}', upgrading...", release.name,
                        release.namespace_name);
    else
        base::log::info(helm_log_target, "Installing new release '{}' in namespace '{}'", release.name,
                        release.namespace_name);

    // Written only for helm to read: a release found as it should be (every
    // module of a rerun) needs no file. Owner-only, and removed however the
    // call ends: values may hold secrets.
    auto values_file = base::TempFile::create_in_system_temp(".tmp");
    // This object has to live until execute below has returned, as helm reads the file by its path
    // during that call.
    if (!values_file) return std::unexpected(HelmError::other(std::move(values_file.error())));
    if (auto written = values_file->write_all(release.values); !written) {
        return std::unexpected(HelmError::other(std::move(written.error())));
    }
    release.values_files.push_back(values_file->path());

    // Dependencies must be in place before helm reads the folder. Build errors are passed on
    // unwrapped, since build_dependencies already names the folder.
    if (is_local(release.location)) {
        auto folder = release.chart_reference();
        if (!folder) return std::unexpected(folder.error());
        if (auto built = build_dependencies(*folder); !built) return std::unexpected(built.error());
    }
    auto args = release.helm_args(exists ? "upgrade" : "install", release.name);
    if (!args) return std::unexpected(args.error());
    if (exists) {
        // --install lets the upgrade succeed if the release disappeared after the query.
        // --reset-values starts again from the chart's own values plus those given, so settings of
        // the earlier revision are not carried over.
        args->emplace_back("--install");
        args->emplace_back("--reset-values");
    }
    if (auto ran = execute(std::move(*args)); !ran) {
        return std::unexpected(
            HelmError::command_failed(fmt::format("Failed to {} Helm chart '{}': {}", exists ? "upgrade" : "install",
                                                  release.name, ran.error().message()),
                                      to_error(ran.error())));
    }
    base::log::info(helm_log_target, "Successfully {} Helm chart '{}' in namespace '{}'",
                    exists ? "upgraded" : "installed", release.name, release.namespace_name);
    return exists;
}

}  // namespace installer_commons::engine::helm

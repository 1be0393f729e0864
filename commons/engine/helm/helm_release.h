#pragma once
// One chart release to deploy with helm, and the rule by which its values
// count as unchanged.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/helm/helm_error.h"

namespace installer_commons::engine::helm {

struct HelmRelease {
    // The release name; for a repository chart also the chart's name.
    std::string name;
    catalog::ChartLocation location;
    std::string namespace_name;
    std::optional<std::string> version;
    std::string timeout;
    nlohmann::json values;
    std::vector<std::filesystem::path> values_files;
    std::map<std::string, std::string> set_values;
    // The name helm knows the chart's repository by; the name derived from
    // the URL when absent.
    std::optional<std::string> repository_name;
    bool create_namespace = true;
    bool wait = true;

    // The installer's defaults: the chart's namespace (kept even when
    // empty) else "default", its timeout unless empty else "300s".
    static HelmRelease from_chart(const catalog::Chart& chart);
    // The same with `values` in place of the chart's own (which are not
    // copied): values made for the deploy from the install's layers.
    static HelmRelease from_chart(const catalog::Chart& chart, nlohmann::json values);

    // repository/name, the chart URI, or the local folder.
    HelmResult<std::string> chart_reference() const;
    // subcommand, release name, chart reference, then the flags.
    HelmResult<std::vector<std::string>> helm_args(std::string_view subcommand, std::string_view release_name) const;
};

inline constexpr std::string_view default_release_timeout = "300s";

// Values as helm reports them against values as the installer would give
// them: same kind throughout, object member order ignored, and numbers equal
// only within one kind (1 and 1.0 differ; 1 equals 1 whether signed or not).
bool values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace installer_commons::engine::helm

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
    // The values as helm is given them: their compact JSON text (object
    // members in key order, null as "null"), written to the values file as
    // it stands. Made once, as text, by whoever makes the values: a chart's
    // values may be megabytes of text and many times that as a document.
    std::string values;
    std::vector<std::filesystem::path> values_files;
    std::map<std::string, std::string> set_values;
    // The name helm knows the chart's repository by; the name derived from
    // the URL when absent.
    std::optional<std::string> repository_name;
    bool create_namespace = true;
    bool wait = true;

    // The installer's defaults: the chart's namespace (kept even when
    // empty) else "default", its timeout unless empty else "300s"; the
    // chart's own values written as text, "null" without them. Values that
    // cannot be written as JSON fail as `Parse` with the writer's message.
    static HelmResult<HelmRelease> from_chart(const catalog::Chart& chart);
    // The same with `values`, the compact JSON text of values made for the
    // deploy from the install's layers, in place of the chart's own (which
    // are not written).
    static HelmRelease from_chart(const catalog::Chart& chart, std::string values);

    // repository/name, the chart URI, or the local folder.
    HelmResult<std::string> chart_reference() const;
    // subcommand, release name, chart reference, then the flags.
    HelmResult<std::vector<std::string>> helm_args(std::string_view subcommand, std::string_view release_name) const;
};

inline constexpr std::string_view default_release_timeout = "300s";

// Values as helm reports them against the text helm would be given: equal
// when the reported values' compact text is that text, byte for byte. That
// is the rule of JSON values compared as values: same kind throughout, object
// member order ignored (the writer lists members in key order, on both
// sides), numbers equal only within one kind (1 and 1.0 are written apart; a
// non-negative integer is written alike held signed or unsigned; equal
// doubles are written alike). The one pair of equal values written apart,
// -0.0 and 0.0, costs a needless upgrade, which is harmless; a number the
// writer has no JSON for (NaN, an infinity) is given as null, and is equal
// to the null helm then reports. Compared as the reported values are
// written, without holding their text.
bool values_equal(const nlohmann::json& reported, std::string_view given);

}  // namespace installer_commons::engine::helm

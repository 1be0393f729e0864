#pragma once
// Semantic versions (2.0.0 of the standard) as the update check reads and
// orders them: a release tag or a manifest's version, with any leading
// lower-case "v" dropped.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"

namespace installer_commons::engine::updates {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the identifiers after "-"
    std::vector<std::string> build;        // the identifiers after "+"

    std::string to_string() const;

    // Major, minor and patch as numbers; then the pre-release by the
    // standard's precedence (none ranks above any); then, where the standard
    // would call the two equal, the build metadata identifier by identifier,
    // so that versions differing only there are still ordered (none ranks
    // below any).
    friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
    friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return (a <=> b) == 0; }
};

// A version text longer than this is refused before it is read: the
// manifest's comes from outside and would otherwise reach the page and the
// log whole. Real versions stay far below it.
inline constexpr std::size_t max_version_text_bytes = 256;

// Trims white space, drops every leading lower-case "v" and reads the rest.
// The error is "invalid semver version: <text as given>" over the reason
// (the text escaped and cut to a bounded prefix).
base::Result<SemanticVersion> parse_version(std::string_view text);

}  // namespace installer_commons::engine::updates

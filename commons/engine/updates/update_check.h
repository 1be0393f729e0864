#pragma once
// Whether a newer installer has been published: the version in the manifest
// at the update location against the version this program was built as. The
// check downloads nothing else and keeps nothing between calls.

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/engine/updates/semantic_version.h"
#include "commons/platform/http/request_limits.h"

namespace installer_commons::engine::updates {

// Where the manifest is published and what this program is.
struct UpdateSource {
    // An https URL of the update folder, without a trailing "/".
    std::string location;
    // The release tag the program was built from.
    std::string own_version;
    // Trusted in place of the system's store; a test's stand-in authority.
    std::optional<std::string> certificate_authority_pem{};
};

// The build's: INSTALLER_UPDATE_LOCATION (the configure step requires an
// absolute https URL) and INSTALLER_RELEASE_TAG.
UpdateSource built_in_update_source();

// A newer version: its text exactly as the manifest gives it, and where to
// download it.
struct UpdateInfo {
    std::string version;
    std::string download_url;
    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// {"version": …, "download_url": …}, in that order.
nlohmann::ordered_json to_json(const UpdateInfo& info);

inline constexpr std::string_view manifest_path = "latest/manifest.json";
// The manifest request, from connecting to the last byte.
inline constexpr std::chrono::seconds update_check_time_limit{10};
// A manifest is a few bytes; a reply past this is no manifest.
inline constexpr std::size_t max_manifest_bytes = 64 * 1024;

// Nothing when the published version is not newer than the own one (equal
// included), the newer one otherwise. `for_cli` picks the command-line
// edition's artifact. Errors carry their causes: "version baked from
// CI_COMMIT_TAG", "GET <manifest URL>", "error decoding response body" or
// "version from manifest", each over what went wrong. A stop request ends
// the request at once, as "GET <manifest URL>" over the client's stop text.
base::Result<std::optional<UpdateInfo>> check_for_update(bool for_cli, const UpdateSource& source,
                                                         std::stop_token stop = {});

// What a manifest reply says once it has come: nothing when its version is
// not newer than `own`, the newer one otherwise, or the errors of
// check_for_update from "error decoding response body" on. Reading it counts
// against the request's limits; their end is the request's error, "GET
// <manifest URL>" over the client's timeout text.
base::Result<std::optional<UpdateInfo>> update_from_manifest(std::string_view body,
                                                             const platform::http::RequestLimits& limits,
                                                             const SemanticVersion& own, bool for_cli,
                                                             const UpdateSource& source);

inline constexpr std::string_view check_updates_log_target = "installer_ui_lib::check_updates";

// The update-check command: with `ignore_update` no request at all and
// nothing; otherwise the check, logged, or its failure as the command's
// text, "update check failed: " and the error's chain joined by ": ".
std::expected<std::optional<UpdateInfo>, std::string> check_updates(bool ignore_update, const UpdateSource& source,
                                                                    std::stop_token stop = {});

}  // namespace installer_commons::engine::updates

/*
 * Finds out whether a newer installer is published and where to get it. check_updates is the
 * command on top: it may skip the check, logs the result and flattens errors to text. Below it,
 * check_for_update parses the program's own version and fetches the manifest, then hands the body
 * to update_from_manifest, which decodes it, compares the versions and builds the download URL.
 * Each stage wraps a failure in a context naming the stage, so the final message reads from the
 * outside in. No state is kept between calls.
 */
#include "commons/engine/updates/update_check.h"

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/read_messages.h"
#include "commons/config/json_form.h"
#include "commons/engine/updates/semantic_version.h"
#include "commons/platform/http/body_text.h"
#include "commons/platform/http/https_client.h"

namespace installer_commons::engine::updates {
namespace {

// A message quotes at most this much of a text the manifest holds: the text
// may be the whole reply.
constexpr std::size_t max_quoted_manifest_bytes = 200;

// The JSON reader's words for a value found in the manifest, a long text cut
// on a character boundary.
std::string describe_manifest_value(const nlohmann::json& value) {
    // Only strings are cut here; a value of another kind goes to describe_json as it is.
    if (!value.is_string() || value.get_ref<const std::string&>().size() <= max_quoted_manifest_bytes)
        return config::describe_json(value);
    const std::string& text = value.get_ref<const std::string&>();
    // The string is longer than the limit, so text[end] exists. Bytes of the form 10xxxxxx
    // continue a UTF-8 character, and the loop steps back to where that character begins. If a
    // two-byte character fills bytes 199 and 200, the end moves from 200 to 199 and the whole
    // character is left out.
    std::size_t end = max_quoted_manifest_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return config::describe_json(text.substr(0, end) + "…");
}

std::string manifest_url_of(const UpdateSource& source) { return source.location + "/" + std::string(manifest_path); }

// The request's name in its errors.
std::string manifest_request(const UpdateSource& source) { return "GET " + manifest_url_of(source); }

// The manifest's one member that matters; others are ignored.
base::Result<std::string> manifest_version(const nlohmann::json& json) {
    if (!json.is_object())
        return base::fail(base::invalid_type_message(describe_manifest_value(json), "struct Manifest"));
    auto version = json.find("version");
    if (version == json.end()) return base::fail("missing field `version`");
    if (!version->is_string())
        return base::fail(base::invalid_type_message(describe_manifest_value(*version), "a string"));
    return version->get<std::string>();
}

}  // namespace

// The ordered JSON type keeps the members as inserted; the plain one would sort them and put
// download_url first.
nlohmann::ordered_json to_json(const UpdateInfo& info) {
    return nlohmann::ordered_json{{"version", info.version}, {"download_url", info.download_url}};
}

base::Result<std::optional<UpdateInfo>> check_for_update(bool for_cli, const UpdateSource& source,
                                                         std::stop_token stop) {
    // Done before any request, so a build with an unreadable release tag fails without touching
    // the network.
    auto own = parse_version(source.own_version);
    if (!own) return std::unexpected(std::move(own.error()).context("version baked from CI_COMMIT_TAG"));

    const std::string manifest_url = manifest_url_of(source);
    const std::string request = manifest_request(source);
    // Redirects are followed, as object stores may send them, to https only.
    platform::http::Client client({
        .connect_timeout = update_check_time_limit,
        .request_timeout = update_check_time_limit,
        .max_reply_bytes = max_manifest_bytes,
        .follow_redirects = true,
        .certificate_authority_pem = source.certificate_authority_pem,
    });
    auto answer = client.send({.method = "GET", .url = manifest_url, .stop = std::move(stop)});
    if (!answer) return std::unexpected(std::move(answer.error()).context(request));
    // Other statuses go on to the body, where a text that is no manifest ends as a decoding error.
    if (answer->status >= 400 && answer->status <= 599)
        return std::unexpected(platform::http::status_error(answer->status).context(request));

    return update_from_manifest(answer->body, answer->limits, *own, for_cli, source);
}

base::Result<std::optional<UpdateInfo>> update_from_manifest(std::string_view body,
                                                             const platform::http::RequestLimits& limits,
                                                             const SemanticVersion& own, bool for_cli,
                                                             const UpdateSource& source) {
    auto manifest = platform::http::parse_json_reply(body, limits);
    // Has to come before the general case below, which would otherwise blame the reply's content
    // for a request that ran out of time or was stopped.
    if (!manifest && manifest.error().request_ended)
        return std::unexpected(std::move(manifest.error().error).context(manifest_request(source)));
    if (!manifest) return std::unexpected(std::move(manifest.error().error).context("error decoding response body"));
    auto published_text = manifest_version(*manifest);
    if (!published_text)
        return std::unexpected(std::move(published_text.error()).context("error decoding response body"));
    auto published = parse_version(*published_text);
    if (!published) return std::unexpected(std::move(published.error()).context("version from manifest"));

    // The full order counts, build metadata included: for an own version 6.45.6, a published
    // 6.45.6+2 is newer, while 6.45.6 and 6.45.6-rc.1 give nothing.
    if (*published <= own) return std::optional<UpdateInfo>();
    const std::string_view artifact = for_cli ? "vantorel-installer-cli.exe" : "vantorel-installer.exe";
    // The comparison used the parsed form, but the manifest's text is passed on, so "v6.46.0"
    // keeps its "v". The URL is built from the source's location and fixed names; a download
    // address in the manifest has no effect.
    return std::optional<UpdateInfo>(UpdateInfo{
        .version = *published_text,
        .download_url = fmt::format("{}/latest/windows-x86_64/{}", source.location, artifact),
    });
}

std::expected<std::optional<UpdateInfo>, std::string> check_updates(bool ignore_update, const UpdateSource& source,
                                                                    std::stop_token stop) {
    // Returns before the source is looked at, so not even an unreadable own version is reported in
    // this case.
    if (ignore_update) {
        base::log::info(check_updates_log_target, "The version check was skipped (--ignore-update).");
        return std::optional<UpdateInfo>();
    }
    // With false, this command offers the installer that is not the command-line edition.
    auto found = check_for_update(false, source, std::move(stop));
    // Two layers to keep apart: `found` tells whether the check worked, `*found` whether there is
    // a newer version. The first must be tested before the second is read.
    if (!found) return std::unexpected("update check failed: " + found.error().chained_text());
    if (*found) {
        // The version is still the manifest's raw text, and parsing tolerates white space around
        // it, such as a trailing line break, so it is sanitized before it reaches the log.
        base::log::info(check_updates_log_target, "new version available: {} ({})",
                        base::sanitize_for_message((*found)->version), (*found)->download_url);
    } else {
        base::log::info(check_updates_log_target, "no new version available");
    }
    return std::move(*found);
}

}  // namespace installer_commons::engine::updates

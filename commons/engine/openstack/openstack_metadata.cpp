/*
 * Signs in to OpenStack's identity service with a password and lists the networks, projects and
 * flavors the account can see. The sign-in reply supplies two things the later requests depend on:
 * a token in a header and a service catalog in the body, from which the base addresses are picked.
 * The three listings then run one after the other on the same client, and the first failure ends
 * the fetch with a message and no partial result. Separate helpers read the credentials from JSON
 * and write the result back as JSON.
 */
#include "commons/engine/openstack/openstack_metadata.h"

#include <fmt/core.h>

#include <array>

#include "commons/base/debug_format.h"
#include "commons/base/json_string.h"
#include "commons/base/read_messages.h"
#include "commons/config/json_form.h"
#include "commons/platform/http/body_text.h"
#include "commons/platform/http/https_client.h"
#include "commons/platform/http/status.h"

namespace installer_commons::engine::openstack {
namespace {

namespace http = platform::http;
using nlohmann::json;

constexpr std::string_view credentials_type = "struct OpenStackCredentials";
// The order is part of the format: credentials given as an array are matched by position, and the
// reader puts index 0 to 3 into the struct in this same order. Moving a name here without changing
// that code would mix up the fields, the password at index 2 among them.
constexpr std::array<std::string_view, 4> credential_fields = {"auth_url", "username", "password", "domain_name"};

// Service catalogs and listings of a large cloud run to megabytes; far more
// than this is no answer of an OpenStack service.
constexpr std::size_t max_cloud_reply_bytes = 32 * 1024 * 1024;

std::expected<std::string, std::string> credential_string(const json& value) {
    if (!value.is_string())
        return std::unexpected(base::invalid_type_message(config::describe_json(value), "a string"));
    return value.get<std::string>();
}

// The token request, with every object's keys in ascending order. Written
// straight into storage sized for the worst escaping, so that no copy of the
// password is left behind by a growing buffer; the holder wipes the rest.
base::SecretText token_request_body(const OpenStackCredentials& credentials) {
    const std::string_view password = credentials.password.expose();
    std::string body;
    body.reserve(256 + 6 * (password.size() + 2 * credentials.username.size() + 2 * credentials.domain_name.size()));
    body += R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":)";
    base::append_json_string(body, credentials.domain_name);
    body += R"(},"name":)";
    base::append_json_string(body, credentials.username);
    body += R"(,"password":)";
    base::append_json_string(body, password);
    body += R"(}}},"scope":{"project":{"domain":{"name":)";
    base::append_json_string(body, credentials.domain_name);
    body += R"(},"name":)";
    // The username also names the project the token is scoped to, looked up in the same domain as
    // the user.
    base::append_json_string(body, credentials.username);
    body += "}}}}";
    return base::SecretText::take(std::move(body));
}

// Visible ASCII and tab only: anything else could not go back out in a header.
bool usable_token(std::string_view token) {
    // Reading the bytes as unsigned matters: a byte of 128 or more would be negative in a signed
    // char, while here it is simply above 126. Carriage return (13) and line feed (10) are
    // refused, so a token cannot start a new header line.
    for (unsigned char c : token)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

// Paths are appended with their own leading slash, so "/v3//" must become "/v3" first. Text made
// of slashes alone ends up empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Lets lookups be chained without checks: a value that is not an object, or lacks the key, gives a
// shared null, on which the next lookup gives null again. The reference points into the argument
// or at the static null, so the argument must outlive it and must not be a temporary.
const json& member_or_null(const json& value, std::string_view key) {
    static const json null_value;
    if (!value.is_object()) return null_value;
    auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

// The two names serve different messages: the capitalised one reports a failed request, the
// lower-case one a reply that could not be parsed.
struct Listing {
    std::string_view request;  // "Networks"
    std::string_view reply;    // "networks"
    std::string url;
};

// One listing's reply as JSON. A status outside 2xx is a failure of the
// request: an error document read as an empty list would pass for success.
std::expected<json, std::string> fetch_listing(const http::Client& client, const Listing& listing,
                                               const std::string& token, const std::stop_token& stop) {
    auto answer =
        client.send({.method = "GET", .url = listing.url, .headers = {{"x-auth-token", token}}, .stop = stop});
    if (!answer)
        return std::unexpected(fmt::format("{} request failed: {}", listing.request, answer.error().chained_text()));
    if (!http::is_success(answer->status))
        return std::unexpected(
            fmt::format("{} request failed: HTTP {}", listing.request, http::status_text(answer->status)));
    auto parsed = http::parse_json_reply(answer->body, answer->limits);
    // Parsing can also fail because the request itself ended, by its stop or its limits. That is
    // reported as a failed request, so it has to be told apart before the general parse error
    // below.
    if (!parsed && parsed.error().request_ended)
        return std::unexpected(
            fmt::format("{} request failed: {}", listing.request, parsed.error().error.chained_text()));
    if (!parsed)
        return std::unexpected(
            fmt::format("Failed to parse {} response: {}", listing.reply, parsed.error().error.chained_text()));
    return std::move(*parsed);
}

}  // namespace

// Accepts the credentials as an array of exactly four strings or as an object with four named
// members. Any other kind of value is an error. Other members of an object are ignored.
std::expected<OpenStackCredentials, std::string> read_openstack_credentials(const json& value) {
    std::array<std::string, 4> fields;
    if (value.is_array()) {
        if (value.size() != credential_fields.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with 4 elements", value.size(), credentials_type));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto text = credential_string(value[i]);
            if (!text) return std::unexpected(std::move(text.error()));
            fields[i] = std::move(*text);
        }
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto member = value.find(credential_fields[i]);
            // A missing member is passed over here and reported by the loop below, so a wrong type
            // is named before a missing field. An object without auth_url but with a number as
            // username fails on the number.
            if (member == value.end()) continue;
            auto text = credential_string(*member);
            if (!text) return std::unexpected(std::move(text.error()));
            fields[i] = std::move(*text);
        }
        for (auto name : credential_fields)
            if (!value.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
    } else {
        return std::unexpected(base::invalid_type_message(config::describe_json(value), credentials_type));
    }
    return OpenStackCredentials{.auth_url = std::move(fields[0]),
                                .username = std::move(fields[1]),
                                .password = base::SecretText::take(std::move(fields[2])),
                                .domain_name = std::move(fields[3])};
}

nlohmann::ordered_json to_json(const OpenStackMetadata& metadata) {
    auto pairs = [](const std::vector<IdNamePair>& list) {
        // Made an array explicitly, so that an empty list is written as [] and not as null.
        auto array = nlohmann::ordered_json::array();
        for (const auto& pair : list) array.push_back({{"id", pair.id}, {"name", pair.name}});
        return array;
    };
    // The ordered JSON type keeps the members in the order written here. Projects appear under the
    // key "tenants".
    return {{"networks", pairs(metadata.networks)},
            {"tenants", pairs(metadata.tenants)},
            {"flavors", pairs(metadata.flavors)}};
}

std::optional<std::string> find_public_endpoint(const json& catalog, std::string_view service_type) {
    if (!catalog.is_array()) return std::nullopt;
    const json* service = nullptr;
    for (const auto& entry : catalog) {
        const json& type = member_or_null(entry, "type");
        if (type.is_string() && type.get_ref<const std::string&>() == service_type) {
            // The first entry of the wanted type decides. If it has no usable endpoint the search
            // fails, even when a later entry has the same type.
            service = &entry;
            break;
        }
    }
    if (service == nullptr) return std::nullopt;
    const json& endpoints = member_or_null(*service, "endpoints");
    if (!endpoints.is_array() || endpoints.empty()) return std::nullopt;
    // The first endpoint is the fallback when none is marked public. With the interfaces admin and
    // public the second is chosen; with internal and admin it is internal.
    const json* chosen = &endpoints.front();
    for (const auto& endpoint : endpoints) {
        const json& interface = member_or_null(endpoint, "interface");
        if (interface.is_string() && interface.get_ref<const std::string&>() == "public") {
            chosen = &endpoint;
            break;
        }
    }
    const json& url = member_or_null(*chosen, "url");
    if (!url.is_string()) return std::nullopt;
    return without_trailing_slashes(url.get<std::string>());
}

// Anything but an array gives an empty list, and an element without a string id and a string name
// is skipped. The order of the reply is kept and duplicates stay.
std::vector<IdNamePair> collect_id_name_pairs(const json& value) {
    std::vector<IdNamePair> pairs;
    if (!value.is_array()) return pairs;
    for (const auto& element : value) {
        const json& id = member_or_null(element, "id");
        const json& name = member_or_null(element, "name");
        if (id.is_string() && name.is_string()) pairs.push_back({id.get<std::string>(), name.get<std::string>()});
    }
    return pairs;
}

std::expected<OpenStackMetadata, std::string> fetch_openstack_metadata(const OpenStackCredentials& credentials,
                                                                       const CloudConnection& connection,
                                                                       std::stop_token stop) {
    // The client refuses any address that is not https: the password and
    // the token never travel in clear, and the server is always verified.
    const http::Client client({
        .connect_timeout = connection.connect_timeout,
        .request_timeout = connection.request_timeout,
        .max_reply_bytes = max_cloud_reply_bytes,
        .certificate_authority_pem = connection.certificate_authority_pem,
    });
    const std::string base_url = without_trailing_slashes(credentials.auth_url);

    const base::SecretText body = token_request_body(credentials);
    auto signed_in = client.send({.method = "POST",
                                  .url = base_url + "/auth/tokens",
                                  .headers = {{"content-type", "application/json"}},
                                  .body = body.expose(),
                                  .stop = stop});
    if (!signed_in) return std::unexpected("Keystone auth request failed: " + signed_in.error().chained_text());
    // The body of a refusal is text from the server, so it goes through the message sanitizer
    // before it becomes part of the error.
    if (!http::is_success(signed_in->status))
        return std::unexpected(fmt::format("Keystone auth failed ({}): {}", http::status_text(signed_in->status),
                                           base::sanitize_for_message(signed_in->text())));
    // The token comes in this header, not in the body. It is checked because it is sent back as a
    // header with each listing, and an unusable one is reported like a missing one.
    auto token_header = signed_in->header("x-subject-token");
    if (!token_header || !usable_token(*token_header))
        return std::unexpected("Missing X-Subject-Token in Keystone response");
    const std::string token(*token_header);
    auto reply = http::parse_json_reply(signed_in->body, signed_in->limits);
    if (!reply && reply.error().request_ended)
        return std::unexpected("Keystone auth request failed: " + reply.error().error.chained_text());
    if (!reply) return std::unexpected("Failed to parse Keystone response: " + reply.error().error.chained_text());
    // Refers into the parsed reply, which therefore has to stay alive while endpoints are looked
    // up. Without a token object or a catalog this is null, and the fetch then ends with the
    // network service not found.
    const json& catalog = member_or_null(member_or_null(*reply, "token"), "catalog");

    // Only the identity service has a fallback, because the sign-in has just shown that its
    // address answers. Network and compute have no other source, so a catalog without them ends
    // the fetch before any listing is sent.
    const std::string identity = find_public_endpoint(catalog, "identity").value_or(base_url);
    auto network = find_public_endpoint(catalog, "network");
    if (!network) return std::unexpected("Network service not found in catalog");
    auto compute = find_public_endpoint(catalog, "compute");
    if (!compute) return std::unexpected("Compute service not found in catalog");

    // The version is added for networks only; the other two paths go straight onto the address
    // found above.
    auto networks = fetch_listing(client, {"Networks", "networks", *network + "/v2.0/networks"}, token, stop);
    if (!networks) return std::unexpected(std::move(networks.error()));
    auto projects = fetch_listing(client, {"Projects", "projects", identity + "/projects"}, token, stop);
    if (!projects) return std::unexpected(std::move(projects.error()));
    auto flavors = fetch_listing(client, {"Flavors", "flavors", *compute + "/flavors"}, token, stop);
    if (!flavors) return std::unexpected(std::move(flavors.error()));
    // A successful reply that is valid JSON but lacks the expected array gives an empty list here,
    // not an error.
    return OpenStackMetadata{.networks = collect_id_name_pairs(member_or_null(*networks, "networks")),
                             .tenants = collect_id_name_pairs(member_or_null(*projects, "projects")),
                             .flavors = collect_id_name_pairs(member_or_null(*flavors, "flavors"))};
}

}  // namespace installer_commons::engine::openstack

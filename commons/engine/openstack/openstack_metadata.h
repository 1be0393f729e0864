#pragma once
// What a cloud provisioning configuration chooses from on an OpenStack
// cloud: sign in with a user's password (identity API v3, project-scoped
// token and service catalog), then list the networks, the projects and the
// flavors that user can see.

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/secret_text.h"

namespace installer_commons::engine::openstack {

struct OpenStackCredentials {
    std::string auth_url;  // the identity service's v3 root
    std::string username;  // also the project the token is scoped to
    base::SecretText password;
    std::string domain_name;  // of both the user and the project
};

// An object with the four members (others ignored), or a list of exactly
// four strings in the order auth_url, username, password, domain_name. The
// failure names the type as "struct OpenStackCredentials".
std::expected<OpenStackCredentials, std::string> read_openstack_credentials(const nlohmann::json& value);

struct IdNamePair {
    std::string id;
    std::string name;
    friend bool operator==(const IdNamePair&, const IdNamePair&) = default;
};

struct OpenStackMetadata {
    std::vector<IdNamePair> networks;
    std::vector<IdNamePair> tenants;
    std::vector<IdNamePair> flavors;
    friend bool operator==(const OpenStackMetadata&, const OpenStackMetadata&) = default;
};

// {"networks": [{"id", "name"}…], "tenants": […], "flavors": […]}, in that order.
nlohmann::ordered_json to_json(const OpenStackMetadata& metadata);

// The URL of the first catalog entry of that type: its "public" endpoint,
// else its first one, without trailing "/". Later entries of the same type
// are never looked at.
std::optional<std::string> find_public_endpoint(const nlohmann::json& catalog, std::string_view service_type);

// The elements of a list whose "id" and "name" are both strings, in order;
// anything else is skipped.
std::vector<IdNamePair> collect_id_name_pairs(const nlohmann::json& value);

struct CloudConnection {
    // Until the connection and the TLS handshake are done, and for each
    // whole request: a cloud that stops answering ends the call.
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds request_timeout{60'000};
    // Trusted in place of the system's store: a test's stand-in authority.
    std::optional<std::string> certificate_authority_pem{};
};

// Signs in and reads the three lists, one request after another; the first
// failure ends the call with its text. The password goes only into the
// token request's body; it and the token appear in no error text. A stop
// request ends the request in flight at once, and sends no other.
std::expected<OpenStackMetadata, std::string> fetch_openstack_metadata(const OpenStackCredentials& credentials,
                                                                       const CloudConnection& connection = {},
                                                                       std::stop_token stop = {});

}  // namespace installer_commons::engine::openstack

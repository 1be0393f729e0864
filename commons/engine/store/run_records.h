#pragma once
// The cluster's machines as an installation run knows them, and the outcome
// of pre-flight checks: the records the run data keeps under `vms`,
// `credentials` and `preflight`, written to and read from meta.yaml with it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/base/secret_text.h"
#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::engine::store {

// Written and read with capital first letters, exactly these two names.
enum class VMRole { master, worker };
std::string to_string(VMRole role);

// One machine created by VM provisioning.
struct ProvisionedVM {
    std::string name;
    std::string ip_address;  // reached over SSH at this address
    VMRole role = VMRole::master;
    friend bool operator==(const ProvisionedVM&, const ProvisionedVM&) = default;
};

// Logs in with the private-key file at `path` (bytes as the operator's system
// names them).
struct PrivateKey {
    std::string path;
    friend bool operator==(const PrivateKey&, const PrivateKey&) = default;
};

// Logs in with a password. Never written to meta.yaml and never read from it:
// a run state holding one cannot be saved.
struct Password {
    base::SecretText password;
    friend bool operator==(const Password&, const Password&) = default;
};

using NodeAuthentication = std::variant<PrivateKey, Password>;

// How to reach one node.
struct NodeCredentials {
    std::string hostname;
    std::uint16_t ssh_port = 22;
    std::string ssh_user;
    NodeAuthentication authentication;
    friend bool operator==(const NodeCredentials&, const NodeCredentials&) = default;
};

// The SSH credentials of the cluster's nodes, each list in gathering order.
struct ClusterCredentials {
    std::vector<NodeCredentials> control_plane_nodes;
    std::vector<NodeCredentials> worker_nodes;
    friend bool operator==(const ClusterCredentials&, const ClusterCredentials&) = default;
};

struct CheckResult {
    std::string id;
    std::string name;
    bool passed = false;
    bool critical = false;
    std::string message;
    friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Pre-flight capability checks of the cluster. Nothing in the engine
// produces these; a value read from meta.yaml is carried and written back.
struct PreflightResults {
    bool all_critical_passed = false;
    bool all_passed = false;
    std::vector<CheckResult> checks;
    std::uint64_t passed_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t critical_failures = 0;
    std::uint64_t warnings = 0;
    friend bool operator==(const PreflightResults&, const PreflightResults&) = default;
};

// Writing. Every member is written, in declared order. A record that cannot
// be written gives the reason: "path contains invalid UTF-8 characters" for a
// key path, "the enum variant NodeAuthentication::Password cannot be
// serialized" for a password login.
platform::yaml::YamlValue write_provisioned_vm(const ProvisionedVM& vm);
std::expected<platform::yaml::YamlValue, std::string> write_node_credentials(const NodeCredentials& node);
std::expected<platform::yaml::YamlValue, std::string> write_cluster_credentials(const ClusterCredentials& credentials);
platform::yaml::YamlValue write_preflight_results(const PreflightResults& results);

// Reading. Every member is required (no defaults); keys outside a record's
// list are skipped, a repeated key fails. `authentication` takes any text as
// a key path and fails on every other kind of value.
platform::yaml::ReadResult<ProvisionedVM> read_provisioned_vm(const platform::yaml::Node& node,
                                                              const platform::yaml::ReadForm& form);
platform::yaml::ReadResult<NodeCredentials> read_node_credentials(const platform::yaml::Node& node,
                                                                  const platform::yaml::ReadForm& form);
platform::yaml::ReadResult<ClusterCredentials> read_cluster_credentials(const platform::yaml::Node& node,
                                                                        const platform::yaml::ReadForm& form);
platform::yaml::ReadResult<PreflightResults> read_preflight_results(const platform::yaml::Node& node,
                                                                    const platform::yaml::ReadForm& form);

// Debug forms; a password shows as the SecretText marker.
std::string to_debug(const NodeAuthentication& authentication);
std::string to_debug(const NodeCredentials& node);

}  // namespace installer_commons::engine::store

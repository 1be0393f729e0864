#pragma once
// The settings section of the configuration document: two labels, a free-form
// value, the registry account, the SSH identity, an existing cluster's
// credentials and the platform-wide values.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "commons/base/files.h"
#include "commons/base/secret_text.h"
#include "commons/config/validation.h"
#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

// A key file named by its path; the same record serves both key files, the
// private key's included. The name is the document's own: its messages say
// "struct PublicKeyConfig" for either key.
struct PublicKeyConfig {
    std::string path;
    // The file the path names: the document keeps the path as written, and
    // "~" is the home folder wherever the file is read.
    std::string file() const;
    friend bool operator==(const PublicKeyConfig&, const PublicKeyConfig&) = default;
};

// The SSH identity used to log into the machines.
struct SshConfig {
    std::string user;
    PublicKeyConfig public_key;
    PublicKeyConfig private_key;
    // Passphrase of the private key; absent means the key has none. Written to
    // the document as is (resuming a run relies on it), masked in debug forms.
    std::optional<base::SecretText> private_key_password;

    // Nothing, or the report: "length" under "user" when it is empty, and the
    // errors of validate_key_path nested under "public_key" and
    // "private_key". Defined in ssh_key_validation.cpp.
    ValidationResult validate() const;

    friend bool operator==(const SshConfig&, const SshConfig&) = default;
};

// The container registry account. The password is never a key of the
// document: it is taken from INSTALLER_HARBOR_PASSWORD whenever the record is
// read.
struct HarborConfig {
    std::string url;       // the empty text counts as not given
    std::string username;  // the empty text means anonymous access
    base::SecretText password;
    friend bool operator==(const HarborConfig&, const HarborConfig&) = default;
};

struct KubeconfigFile {
    std::string path;
    std::optional<std::string> context;
    friend bool operator==(const KubeconfigFile&, const KubeconfigFile&) = default;
};

struct ServiceAccountToken {
    std::string server_url;
    base::SecretText token;
    friend bool operator==(const ServiceAccountToken&, const ServiceAccountToken&) = default;
};

struct ClientCertificate {
    std::string server_url;
    std::string client_cert;
    std::string client_key;
    friend bool operator==(const ClientCertificate&, const ClientCertificate&) = default;
};

// How a client authenticates to an existing cluster. In YAML the variant is
// named by a local tag on its mapping ("!KubeconfigFile").
using KubernetesAuthMethod = std::variant<KubeconfigFile, ServiceAccountToken, ClientCertificate>;

// Credentials of an existing cluster; also the record the run state keeps for
// the cluster of a run.
struct KubernetesCluster {
    std::string name;
    std::string server_url;
    KubernetesAuthMethod auth_method;
    friend bool operator==(const KubernetesCluster&, const KubernetesCluster&) = default;
};

struct GlobalApplicationValues {
    std::string hostname;  // the platform's public domain; empty when the key is absent
    friend bool operator==(const GlobalApplicationValues&, const GlobalApplicationValues&) = default;
};

struct Settings {
    std::string name;
    std::string env;
    std::optional<platform::yaml::YamlValue> custom_values;
    std::optional<HarborConfig> harbor;
    std::optional<SshConfig> ssh;
    std::optional<KubernetesCluster> kube_config;
    std::optional<GlobalApplicationValues> global;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reading and writing the section (the document's rules are Config's).
platform::yaml::ReadResult<Settings> read_settings(const platform::yaml::Node& node,
                                                   const platform::yaml::ReadForm& form);
platform::yaml::ReadResult<KubernetesCluster> read_kubernetes_cluster(const platform::yaml::Node& node,
                                                                      const platform::yaml::ReadForm& form);
platform::yaml::YamlValue write_settings(const Settings& settings);
platform::yaml::YamlValue write_kubernetes_cluster(const KubernetesCluster& cluster);

// Debug forms. The key passphrase shows as the SecretText marker: debug forms
// end up in logs.
std::string to_debug(const PublicKeyConfig& key);
std::string to_debug(const SshConfig& ssh);
std::string to_debug(const HarborConfig& harbor);

}  // namespace installer_commons::config

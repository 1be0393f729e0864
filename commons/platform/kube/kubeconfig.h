#pragma once
// The kubeconfig document ("apiVersion: v1, kind: Config") as typed records.
// Every field that a client or an identity comparison reads is typed; every
// other key of a mapping is kept, in order, in `extra`, so a file read and
// written back loses only its comments and layout.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/secret_text.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::platform::kube {

using yaml::YamlValue;

// Keys of a mapping that the model does not type, in document order.
using ExtraKeys = YamlValue::Mapping;

struct ClusterDetails {
    std::optional<std::string> server{};
    std::optional<std::string> tls_server_name{};
    std::optional<bool> insecure_skip_tls_verify{};
    std::optional<std::string> certificate_authority{};
    std::optional<std::string> certificate_authority_data{};
    std::optional<std::string> proxy_url{};
    std::optional<bool> disable_compression{};
    ExtraKeys extra{};  // extensions and anything newer
    friend bool operator==(const ClusterDetails&, const ClusterDetails&) = default;
};

struct AuthProvider {
    std::string name;
    std::map<std::string, std::string> config;  // ordered by key bytes
    friend bool operator==(const AuthProvider&, const AuthProvider&) = default;
};

enum class InteractiveMode { never, if_available, always };

struct ExecCredential {
    std::optional<std::string> api_version;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::vector<std::map<std::string, std::string>>> env;
    std::optional<InteractiveMode> interactive_mode;
    bool provide_cluster_info = false;
    ExtraKeys extra;
    friend bool operator==(const ExecCredential&, const ExecCredential&) = default;
};

struct UserDetails {
    std::optional<std::string> client_certificate;
    std::optional<std::string> client_certificate_data;
    std::optional<std::string> client_key;
    std::optional<base::SecretText> client_key_data;
    std::optional<base::SecretText> token;
    std::optional<std::string> token_file;
    std::optional<std::string> as;
    std::optional<std::vector<std::string>> as_groups;
    std::optional<std::string> username;
    std::optional<base::SecretText> password;
    std::optional<AuthProvider> auth_provider;
    std::optional<ExecCredential> exec;
    ExtraKeys extra;  // as-uid, as-user-extra, extensions, …
    friend bool operator==(const UserDetails&, const UserDetails&) = default;
};

struct ContextDetails {
    std::string cluster;
    std::optional<std::string> user;
    std::optional<std::string> namespace_name;  // the key "namespace"
    ExtraKeys extra;
    friend bool operator==(const ContextDetails&, const ContextDetails&) = default;
};

template <typename Details>
struct Named {
    std::string name;
    std::optional<Details> details;
    ExtraKeys extra;
    friend bool operator==(const Named&, const Named&) = default;
};
using NamedCluster = Named<ClusterDetails>;
using NamedUser = Named<UserDetails>;
using NamedContext = Named<ContextDetails>;

struct Kubeconfig {
    std::optional<std::string> api_version;
    std::optional<std::string> kind;
    std::vector<NamedCluster> clusters;
    std::vector<NamedUser> users;
    std::vector<NamedContext> contexts;
    std::optional<std::string> current_context;
    std::optional<YamlValue> preferences;
    std::optional<YamlValue> extensions;
    ExtraKeys extra;
    friend bool operator==(const Kubeconfig&, const Kubeconfig&) = default;

    // The first entry of that name (names are compared byte for byte).
    const NamedCluster* find_cluster(std::string_view name) const;
    const NamedUser* find_user(std::string_view name) const;
    const NamedContext* find_context(std::string_view name) const;
};

// The operator's own kubeconfig may hold thousands of clusters, each with an
// embedded client certificate and key (6 to 8 KB an entry): past this it is
// refused before it is parsed.
inline constexpr std::size_t max_kubeconfig_bytes = std::size_t{64} << 20;
// A kubeconfig fetched from a machine holds its one cluster, a few kilobytes.
inline constexpr std::size_t max_fetched_kubeconfig_bytes = std::size_t{8} << 20;
// The bytes of text a small kubeconfig may stand for once its aliases are
// expanded; a larger file, its own size.
inline constexpr std::size_t max_kubeconfig_expanded_bytes = std::size_t{8} << 20;

// Files a kubeconfig names (certificates, keys, token files) are small.
inline constexpr std::size_t max_credential_file_bytes = 1024 * 1024;

// The whole content of a file the operator hands us, `what` naming it in
// messages ("failed to read client key '/p': …"). A folder, or a file larger
// than `max_bytes`, fails.
base::Result<std::string> read_limited_file(const std::filesystem::path& path, std::size_t max_bytes,
                                            std::string_view what);

// Exactly one YAML document holding a mapping of the kubeconfig form, of at
// most `max_bytes`. No document (an empty text, comments only), a second
// document, or aliases that make the text stand for more than an ordinary
// text of its size may (the YAML reader's limits_for_text, a small text up to
// max_kubeconfig_expanded_bytes of text) fail: a few anchors can make a file of a kilobyte stand
// for tens of megabytes, which every later reader of the file (kubectl, the
// next run) pays for again.
base::Result<Kubeconfig> parse_kubeconfig(std::string_view text, std::size_t max_bytes = max_kubeconfig_bytes);

// Reads and parses the file, then resolves the relative file references
// (certificate-authority, client-certificate, client-key, tokenFile) against
// the file's folder, as kubectl does.
base::Result<Kubeconfig> read_kubeconfig_file(const std::filesystem::path& path);

// Block YAML with the keys clusters, users, contexts, current-context,
// preferences, extensions, kind, apiVersion (those present), then the kept
// extra keys.
base::Result<std::string> kubeconfig_to_yaml(const Kubeconfig& config);

// The file-merge rule of kubectl's KUBECONFIG list, first file winning: named
// entries of `first` in order, then those of `second` whose name `first`
// lacks; current-context, preferences and extensions from `first` when it
// has them; kind and apiVersion must agree when both files carry them.
base::Result<Kubeconfig> merge_kubeconfigs(Kubeconfig first, Kubeconfig second);

}  // namespace installer_commons::platform::kube

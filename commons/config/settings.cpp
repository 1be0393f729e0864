/*
 * Turns the settings section of a YAML document into a Settings record and back, and builds debug
 * texts for some of its records. A record reader collects values into optionals through
 * read_fields and then reports the first required key still unset, so a bad value is reported
 * ahead of a missing key. Errors travel up through std::unexpected, and a record is built only
 * once everything it needs has been read. write_settings mirrors read_settings key by key, so a
 * key added to one needs its place in the other. The Harbor password is neither read nor written
 * here.
 */
#include "commons/config/settings.h"

#include <array>

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/config/text_fields.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::config {

using platform::yaml::describe_found_untagged;
using platform::yaml::invalid_type;
using platform::yaml::invalid_type_text;
using platform::yaml::is_null;
using platform::yaml::missing_field;
using platform::yaml::Node;
using platform::yaml::NodeEntry;
using platform::yaml::read_fields;
using platform::yaml::read_optional_text;
using platform::yaml::read_text;
using platform::yaml::read_yaml_value;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;
using platform::yaml::record_entries;
using platform::yaml::unknown_variant;
using platform::yaml::YamlValue;

std::string PublicKeyConfig::file() const { return base::expand_tilde(path); }

namespace {

// read_auth_method uses these names to recognise a bare variant name and hands them to
// unknown_variant. They must match the names it compares with the tag.
constexpr std::array<std::string_view, 3> auth_variants = {"KubeconfigFile", "ServiceAccountToken",
                                                           "ClientCertificate"};

// Reads a required text field into `out`.
// Reads an optional record: null (or nothing after the key) is not set.
template <typename T, typename Read>
ReadResult<void> optional_record_into(std::optional<T>& out, const Node& value, const ReadForm& form, Read&& read) {
    // Null is settled before `read` sees it, so `kube_config: null` gives an empty optional and
    // never goes to read_kubernetes_cluster. write_settings writes null for an unset section, and
    // this branch turns it back into unset.
    if (is_null(value)) {
        out.reset();
        return {};
    }
    auto record = read(value, form);
    if (!record) return std::unexpected(std::move(record.error()));
    out = std::move(*record);
    return {};
}

ReadResult<PublicKeyConfig> read_public_key(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct PublicKeyConfig", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> path;
    auto read = read_fields(*entries, {"path"},
                            [&](std::string_view, const Node& value) { return text_into(path, value, form); });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!path) return std::unexpected(missing_field("path", node));
    return PublicKeyConfig{std::move(*path)};
}

// Both SSH keys are required, so null is not taken as unset here as it is in optional_record_into:
// it goes to read_public_key like any other value.
ReadResult<void> public_key_into(std::optional<PublicKeyConfig>& out, const Node& value, const ReadForm& form) {
    auto key = read_public_key(value, form);
    if (!key) return std::unexpected(std::move(key.error()));
    out = std::move(*key);
    return {};
}

ReadResult<HarborConfig> read_harbor(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct HarborConfig", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Optionals tell an absent key from an empty text, which HarborConfig gives a meaning of its
    // own: an empty username passes the checks below, while no username at all is an error.
    std::optional<std::string> url, username;
    auto read = read_fields(*entries, {"url", "username"}, [&](std::string_view key, const Node& value) {
        return text_into(key == "url" ? url : username, value, form);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!url) return std::unexpected(missing_field("url", node));
    if (!username) return std::unexpected(missing_field("username", node));
    // The password is the environment's (take_environment_passwords).
    return HarborConfig{std::move(*url), std::move(*username), base::SecretText()};
}

ReadResult<SshConfig> read_ssh(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct SshConfig", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> user, passphrase;
    std::optional<PublicKeyConfig> public_key, private_key;
    // The final return takes "private_key_password" without naming it, so a key added to the list
    // needs its own test above that return. It is the one key here where null is accepted, meaning
    // no passphrase.
    auto read = read_fields(*entries, {"user", "public_key", "private_key", "private_key_password"},
                            [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                if (key == "user") return text_into(user, value, form);
                                if (key == "public_key") return public_key_into(public_key, value, form);
                                if (key == "private_key") return public_key_into(private_key, value, form);
                                return optional_text_into(passphrase, value, form);
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    // Only the first missing key is reported: with `user` and `private_key` both absent, the error
    // names `user`.
    if (!user) return std::unexpected(missing_field("user", node));
    if (!public_key) return std::unexpected(missing_field("public_key", node));
    if (!private_key) return std::unexpected(missing_field("private_key", node));
    // The plain text moves into SecretText here, the form that debug texts mask. An absent or null
    // passphrase leaves `secret` unset.
    std::optional<base::SecretText> secret;
    if (passphrase) secret = base::SecretText::take(std::move(*passphrase));
    return SshConfig{std::move(*user), std::move(*public_key), std::move(*private_key), std::move(secret)};
}

// The mapping of a variant named by a tag: an empty plain value reads as a
// mapping without keys.
ReadResult<std::span<const NodeEntry>> variant_entries(const Node& node, std::string_view expected) {
    if (node.is_mapping()) return node.entries();
    // With no entries, a lone `!KubeconfigFile` is reported as missing its "path" and not as a
    // value of the wrong type.
    if (node.is_empty_plain()) return std::span<const NodeEntry>{};
    return std::unexpected(invalid_type_text(describe_found_untagged(node), expected, node.mark()));
}

// Reads the fields of a variant whose keys are all texts, `required` of them
// required in order, the rest optional.
ReadResult<std::vector<std::optional<std::string>>> read_variant_texts(const Node& node, std::string_view expected,
                                                                       std::initializer_list<std::string_view> keys,
                                                                       std::size_t required, const ReadForm& form) {
    auto entries = variant_entries(node, expected);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // One slot per key, at its position in `keys`. Callers pick values by that position, so
    // reordering a key list means changing the indexes used after it.
    std::vector<std::optional<std::string>> values(keys.size());
    auto read = read_fields(*entries, keys, [&](std::string_view key, const Node& value) -> ReadResult<void> {
        // The key's position chooses both its slot and its rule. With keys {"path", "context"} and
        // `required` 1, "path" is at 0 and must be a text, while "context" is at 1 and may be
        // null. The search relies on being given listed keys alone, as another key would yield an
        // index past the end.
        std::size_t index = 0;
        for (std::string_view listed : keys) {
            if (listed == key) break;
            ++index;
        }
        if (index < required) return text_into(values[index], value, form);
        return optional_text_into(values[index], value, form);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Once this loop has passed, the first `required` values are set, which lets read_auth_method
    // dereference them without a check.
    std::size_t index = 0;
    for (std::string_view key : keys) {
        if (index < required && !values[index]) return std::unexpected(missing_field(key, node));
        ++index;
    }
    return values;
}

// Picks the variant from the node's tag, then reads its fields. The count passed to
// read_variant_texts has to cover each value dereferenced afterwards: "server_url" and "token"
// make 2 for ServiceAccountToken.
ReadResult<KubernetesAuthMethod> read_auth_method(const Node& node, const ReadForm& form) {
    // Without a local tag no variant can be chosen, so each path through this block ends in an
    // error and the tests only decide which one. A core schema tag such as `!!str` names a YAML
    // type and counts as no tag.
    if (!node.has_tag() || node.has_core_schema_tag()) {
        if (!node.is_scalar() || is_null(node))
            return std::unexpected(invalid_type(node, "a YAML tag starting with '!'", form));
        // A bare `auth_method: KubeconfigFile` has a known name but no fields, so the error asks
        // for the struct variant. Other text, such as `Token`, goes on to unknown_variant.
        for (std::string_view variant : auth_variants)
            if (node.text() == variant)
                return std::unexpected(invalid_type_text(
                    "unit variant", fmt::format("struct variant KubernetesAuthMethod::{}", variant), node.mark()));
        return std::unexpected(unknown_variant(node.text(), auth_variants, node.mark()));
    }
    // Drops one leading "!", so `!KubeconfigFile` is compared as `KubeconfigFile`.
    const std::string_view name = std::string_view(node.tag()).substr(node.tag().starts_with('!') ? 1 : 0);
    if (name == "KubeconfigFile") {
        auto values = read_variant_texts(node, "struct variant KubernetesAuthMethod::KubeconfigFile",
                                         {"path", "context"}, 1, form);
        if (!values) return std::unexpected(std::move(values.error()));
        return KubeconfigFile{std::move(*(*values)[0]), std::move((*values)[1])};
    }
    if (name == "ServiceAccountToken") {
        auto values = read_variant_texts(node, "struct variant KubernetesAuthMethod::ServiceAccountToken",
                                         {"server_url", "token"}, 2, form);
        if (!values) return std::unexpected(std::move(values.error()));
        return ServiceAccountToken{std::move(*(*values)[0]), base::SecretText::take(std::move(*(*values)[1]))};
    }
    if (name == "ClientCertificate") {
        auto values = read_variant_texts(node, "struct variant KubernetesAuthMethod::ClientCertificate",
                                         {"server_url", "client_cert", "client_key"}, 3, form);
        if (!values) return std::unexpected(std::move(values.error()));
        return ClientCertificate{std::move(*(*values)[0]), std::move(*(*values)[1]), std::move(*(*values)[2])};
    }
    // The comparisons above are exact, so a tag that differs only in case, such as
    // `!kubeconfigfile`, ends here too.
    return std::unexpected(unknown_variant(name, auth_variants, node.mark()));
}

ReadResult<GlobalApplicationValues> read_global(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct GlobalApplicationValues", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> hostname;
    auto read = read_fields(*entries, {"hostname"},
                            [&](std::string_view, const Node& value) { return text_into(hostname, value, form); });
    if (!read) return std::unexpected(std::move(read.error()));
    // An absent hostname gives the empty text and no missing-field error. A null one does not get
    // this far, as text_into refuses it.
    return GlobalApplicationValues{hostname.value_or("")};
}

// No keys are prescribed for this value. The unused form parameter gives the function the
// signature that optional_record_into calls.
ReadResult<YamlValue> read_custom_values(const Node& node, const ReadForm&) { return read_yaml_value(node); }

YamlValue key_file(const PublicKeyConfig& key) { return YamlValue().add("path", YamlValue::text(key.path)); }

}  // namespace

// Also called on its own, so it does not take null as unset; for `kube_config`,
// optional_record_into settles that before calling it.
ReadResult<KubernetesCluster> read_kubernetes_cluster(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct KubernetesCluster", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> name, server_url;
    std::optional<KubernetesAuthMethod> auth_method;
    auto read = read_fields(*entries, {"name", "server_url", "auth_method"},
                            [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                if (key == "name") return text_into(name, value, form);
                                if (key == "server_url") return text_into(server_url, value, form);
                                auto method = read_auth_method(value, form);
                                if (!method) return std::unexpected(std::move(method.error()));
                                auth_method = std::move(*method);
                                return {};
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!name) return std::unexpected(missing_field("name", node));
    if (!server_url) return std::unexpected(missing_field("server_url", node));
    if (!auth_method) return std::unexpected(missing_field("auth_method", node));
    return KubernetesCluster{std::move(*name), std::move(*server_url), std::move(*auth_method)};
}

ReadResult<Settings> read_settings(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct Settings", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    Settings settings;
    // These two go through optionals because an empty string in Settings could not tell an absent
    // key from an empty text. The optional sections are stored straight into `settings`, a local
    // that is dropped if a later key fails.
    std::optional<std::string> name, env;
    auto read =
        read_fields(*entries, {"name", "env", "custom_values", "harbor", "ssh", "kube_config", "global"},
                    [&](std::string_view key, const Node& value) -> ReadResult<void> {
                        if (key == "name") return text_into(name, value, form);
                        if (key == "env") return text_into(env, value, form);
                        if (key == "custom_values")
                            return optional_record_into(settings.custom_values, value, form, read_custom_values);
                        if (key == "harbor") return optional_record_into(settings.harbor, value, form, read_harbor);
                        if (key == "ssh") return optional_record_into(settings.ssh, value, form, read_ssh);
                        if (key == "kube_config")
                            return optional_record_into(settings.kube_config, value, form, read_kubernetes_cluster);
                        return optional_record_into(settings.global, value, form, read_global);
                    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!name) return std::unexpected(missing_field("name", node));
    if (!env) return std::unexpected(missing_field("env", node));
    settings.name = std::move(*name);
    settings.env = std::move(*env);
    return settings;
}

// read_auth_method picks the variant by the tag written here, so tags and key names must match on
// both sides. The token is written in plain text, since a masked one could not be read back as a
// credential.
YamlValue write_kubernetes_cluster(const KubernetesCluster& cluster) {
    YamlValue method;
    if (const auto* file = std::get_if<KubeconfigFile>(&cluster.auth_method)) {
        method = YamlValue::tagged(
            "!KubeconfigFile",
            YamlValue().add("path", YamlValue::text(file->path)).add("context", optional_text(file->context)));
    } else if (const auto* token = std::get_if<ServiceAccountToken>(&cluster.auth_method)) {
        method = YamlValue::tagged("!ServiceAccountToken",
                                   YamlValue()
                                       .add("server_url", YamlValue::text(token->server_url))
                                       .add("token", YamlValue::text(std::string(token->token.expose()))));
    } else {
        // The first two alternatives are ruled out by now. std::get throws std::bad_variant_access
        // for anything but the third, so a new alternative needs its own branch above.
        const auto& certificate = std::get<ClientCertificate>(cluster.auth_method);
        method =
            YamlValue::tagged("!ClientCertificate", YamlValue()
                                                        .add("server_url", YamlValue::text(certificate.server_url))
                                                        .add("client_cert", YamlValue::text(certificate.client_cert))
                                                        .add("client_key", YamlValue::text(certificate.client_key)));
    }
    YamlValue out;
    out.add("name", YamlValue::text(cluster.name));
    out.add("server_url", YamlValue::text(cluster.server_url));
    out.add("auth_method", std::move(method));
    return out;
}

YamlValue write_settings(const Settings& settings) {
    YamlValue out;
    out.add("name", YamlValue::text(settings.name));
    out.add("env", YamlValue::text(settings.env));
    // An unset section is written as null and not left out, so its key is present in the output
    // and reads back as unset.
    out.add("custom_values", settings.custom_values.value_or(YamlValue::null()));
    // A record read back from this has an empty password until one is filled in, so it can compare
    // unequal to the record written.
    if (settings.harbor) {
        // The password stays out of the document in every form.
        out.add("harbor", YamlValue()
                              .add("url", YamlValue::text(settings.harbor->url))
                              .add("username", YamlValue::text(settings.harbor->username)));
    } else {
        out.add("harbor", YamlValue::null());
    }
    if (settings.ssh) {
        YamlValue ssh;
        ssh.add("user", YamlValue::text(settings.ssh->user));
        ssh.add("public_key", key_file(settings.ssh->public_key));
        ssh.add("private_key", key_file(settings.ssh->private_key));
        // Unlike an unset section, an absent passphrase leaves its key out; read_ssh takes both
        // forms as unset.
        if (settings.ssh->private_key_password)
            ssh.add("private_key_password", YamlValue::text(std::string(settings.ssh->private_key_password->expose())));
        out.add("ssh", std::move(ssh));
    } else {
        out.add("ssh", YamlValue::null());
    }
    out.add("kube_config", settings.kube_config ? write_kubernetes_cluster(*settings.kube_config) : YamlValue::null());
    out.add("global", settings.global ? YamlValue().add("hostname", YamlValue::text(settings.global->hostname))
                                      : YamlValue::null());
    return out;
}

std::string to_debug(const PublicKeyConfig& key) {
    return fmt::format("PublicKeyConfig {{ path: {} }}", base::debug_quote(key.path));
}

// The passphrase is shown through SecretText::debug and not expose, which keeps its text out of
// the result.
std::string to_debug(const SshConfig& ssh) {
    return fmt::format(
        "SshConfig {{ user: {}, public_key: {}, private_key: {}, private_key_password: {} }}",
        base::debug_quote(ssh.user), to_debug(ssh.public_key), to_debug(ssh.private_key),
        base::debug_optional(ssh.private_key_password, [](const base::SecretText& secret) { return secret.debug(); }));
}

// The marker replaces the password unconditionally, so the text does not tell whether one is set.
std::string to_debug(const HarborConfig& harbor) {
    return fmt::format("HarborConfig {{ url: {}, username: {}, password: {} }}", base::debug_quote(harbor.url),
                       base::debug_quote(harbor.username), base::SecretText::marker);
}

}  // namespace installer_commons::config

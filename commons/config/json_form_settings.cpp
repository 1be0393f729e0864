/*
 * Reads the settings section of the JSON form, with its registry, SSH, cluster and global parts,
 * into the Settings struct. settings_from_json is the entry point and calls one reader per nested
 * part; the cluster reader goes a level deeper to pick a credential variant. Each record reader
 * pairs a key table with a callback that receives the index of the matched key, so where the
 * callback tests that index, table and callback must change together. The first failure ends the
 * reading and is returned in place of a partly filled struct.
 */
#include "commons/config/json_form_sections.h"

#include <array>
#include <string_view>

#include "commons/base/read_messages.h"
#include "commons/base/secret_text.h"
#include "commons/config/environment_secret.h"

namespace installer_commons::config::json_form {
namespace {

// Serves both halves of the SSH key pair, so a bad private_key also names struct PublicKeyConfig
// in its error. "path string" replaces the usual wording: a path of 1 gives "invalid type: integer
// `1`, expected path string".
JsonRead<PublicKeyConfig> read_public_key(const json& value) {
    static constexpr std::array<Key, 1> keys{{{"path", true}}};
    PublicKeyConfig key;
    auto read = read_record(value, {"struct PublicKeyConfig", keys}, [&](std::size_t, const json& member) {
        return store(key.path, read_string(member, "path string"));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return key;
}

JsonRead<HarborConfig> read_harbor(const json& value) {
    // The password is not a document key: one given here is ignored like other unknown keys, and
    // the value comes from the environment, outside this reader.
    static constexpr std::array<Key, 2> keys{{{"url", true}, {"username", true}}};
    HarborConfig harbor;
    auto read = read_record(value, {"struct HarborConfig", keys}, [&](std::size_t field, const json& member) {
        return store(field == 0 ? harbor.url : harbor.username, read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return harbor;
}

JsonRead<SshConfig> read_ssh(const json& value) {
    static constexpr std::array<Key, 4> keys{
        {{"user", true}, {"public_key", true}, {"private_key", true}, {"private_key_password", false}}};
    SshConfig ssh;
    auto read = read_record(value, {"struct SshConfig", keys}, [&](std::size_t field, const json& member) -> Done {
        switch (field) {
            case 0: return store(ssh.user, read_string(member));
            case 1: return store(ssh.public_key, read_public_key(member));
            case 2: return store(ssh.private_key, read_public_key(member));
            default: {
                auto passphrase = read_optional_string(member);
                // The outer result carries a failure and the inner optional says whether there is
                // a passphrase, so both are tested before the double dereference below.
                if (!passphrase) return std::unexpected(std::move(passphrase.error()));
                if (*passphrase) ssh.private_key_password = base::SecretText::take(std::move(**passphrase));
                else ssh.private_key_password.reset();
                return {};
            }
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return ssh;
}

// The position in this array is the index that read_auth_method switches on, and the order also
// shows in the unknown variant message.
constexpr std::array<std::string_view, 3> auth_variants = {"KubeconfigFile", "ServiceAccountToken",
                                                           "ClientCertificate"};

JsonRead<KubernetesAuthMethod> read_auth_method(const json& value) {
    auto choice = read_choice(value, auth_variants);
    if (!choice) return std::unexpected(std::move(choice.error()));
    // A bare string such as "KubeconfigFile" names a variant but brings no content, so the pointer
    // is null; returning here keeps the dereference below valid.
    if (!choice->content) return failure(base::invalid_type_message("unit variant", "struct variant"));
    const json& content = *choice->content;
    // Unlike the records read with read_record, the content of a variant has no positional form:
    // {"KubeconfigFile":["p"]} is refused as a sequence.
    if (!content.is_object()) return invalid_type(content, "struct variant");
    switch (choice->index) {
        case 0: {
            static constexpr std::array<Key, 2> keys{{{"path", true}, {"context", false}}};
            KubeconfigFile file;
            auto read = read_members(content, {"struct variant", keys}, [&](std::size_t field, const json& member) {
                if (field == 0) return store(file.path, read_string(member, "path string"));
                return store(file.context, read_optional_string(member));
            });
            if (!read) return std::unexpected(std::move(read.error()));
            return file;
        }
        case 1: {
            static constexpr std::array<Key, 2> keys{{{"server_url", true}, {"token", true}}};
            ServiceAccountToken token;
            auto read =
                read_members(content, {"struct variant", keys}, [&](std::size_t field, const json& member) -> Done {
                    if (field == 0) return store(token.server_url, read_string(member));
                    auto text = read_string(member);
                    if (!text) return std::unexpected(std::move(text.error()));
                    token.token = base::SecretText::take(std::move(*text));
                    return {};
                });
            if (!read) return std::unexpected(std::move(read.error()));
            return token;
        }
        default: {
            static constexpr std::array<Key, 3> keys{
                {{"server_url", true}, {"client_cert", true}, {"client_key", true}}};
            ClientCertificate certificate;
            auto read = read_members(content, {"struct variant", keys}, [&](std::size_t field, const json& member) {
                return store(field == 0   ? certificate.server_url
                             : field == 1 ? certificate.client_cert
                                          : certificate.client_key,
                             read_string(member));
            });
            if (!read) return std::unexpected(std::move(read.error()));
            return certificate;
        }
    }
}

JsonRead<KubernetesCluster> read_kube_config(const json& value) {
    static constexpr std::array<Key, 3> keys{{{"name", true}, {"server_url", true}, {"auth_method", true}}};
    KubernetesCluster cluster;
    auto read = read_record(value, {"struct KubernetesCluster", keys}, [&](std::size_t field, const json& member) {
        if (field == 2) return store(cluster.auth_method, read_auth_method(member));
        return store(field == 0 ? cluster.name : cluster.server_url, read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return cluster;
}

JsonRead<GlobalApplicationValues> read_global(const json& value) {
    // hostname may be left out and then stays empty, but null is refused because read_string wants
    // a string.
    static constexpr std::array<Key, 1> keys{{{"hostname", false}}};
    GlobalApplicationValues global;
    auto read = read_record(value, {"struct GlobalApplicationValues", keys}, [&](std::size_t, const json& member) {
        return store(global.hostname, read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return global;
}

}  // namespace

JsonRead<Settings> settings_from_json(const json& value) {
    static constexpr std::array<Key, 7> keys{{{"name", true},
                                              {"env", true},
                                              {"custom_values", false},
                                              {"harbor", false},
                                              {"ssh", false},
                                              {"kube_config", false},
                                              {"global", false}}};
    Settings settings;
    // Members are handled in key order and missing required keys are looked for afterwards, so
    // {"env":5} reports the integer and not the missing name.
    auto read = read_record(value, {"struct Settings", keys}, [&](std::size_t field, const json& member) -> Done {
        switch (field) {
            case 0: return store(settings.name, read_string(member));
            case 1: return store(settings.env, read_string(member));
            case 2:
                // Null has to mean no custom values here; handed to yaml_value_from_json it would
                // be stored as a value that is present.
                if (member.is_null()) settings.custom_values.reset();
                else settings.custom_values = yaml_value_from_json(member);
                return {};
            // A null section is stored as absent, but one that is present must bring its required
            // keys: "ssh":{} fails with missing field `user`.
            case 3: return store_optional(settings.harbor, member, read_harbor);
            case 4: return store_optional(settings.ssh, member, read_ssh);
            case 5: return store_optional(settings.kube_config, member, read_kube_config);
            default: return store_optional(settings.global, member, read_global);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return settings;
}

}  // namespace installer_commons::config::json_form

// The JSON form of the configuration document. The value arrives parsed, with
// every object's members sorted by key and a repeated key already reduced to
// its last occurrence, so members are read in ascending byte order of their
// keys and no message carries a position. The records, their defaults and the
// writers are the YAML form's; what is read differently here is the notation:
// records given as arrays of their fields, variants named by a one-key object
// or by their index, and the JSON library's own wording of found values.

#include "commons/config/json_form.h"
#include "commons/base/json_string.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commons/base/debug_format.h"
#include "commons/base/secret_text.h"
#include "commons/config/config.h"
#include "commons/config/environment_secret.h"
#include "commons/platform/yaml/json_value.h"
#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::config {

std::string describe_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", platform::yaml::format_float(value.get<double>()));
        case nlohmann::json::value_t::string: return "string " + base::debug_quote(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "bytes";
    }
}

namespace {

using nlohmann::json;
using platform::yaml::JsonValue;
using platform::yaml::ReadError;
using platform::yaml::YamlValue;
template <typename T>
using JsonRead = std::expected<T, ReadError>;
using Done = JsonRead<void>;

// ---------------------------------------------------------------------------
// Messages

std::unexpected<ReadError> failure(std::string message) { return std::unexpected(ReadError(std::move(message))); }

std::unexpected<ReadError> invalid_type(const json& found, std::string_view expected) {
    return failure(fmt::format("invalid type: {}, expected {}", describe_json(found), expected));
}

std::unexpected<ReadError> invalid_value(std::string_view found, std::string_view expected) {
    return failure(fmt::format("invalid value: {}, expected {}", found, expected));
}

std::unexpected<ReadError> invalid_length(std::size_t length, std::string_view expected) {
    return failure(fmt::format("invalid length {}, expected {}", length, expected));
}

std::unexpected<ReadError> missing_field(std::string_view key) {
    return failure(fmt::format("missing field `{}`", key));
}

std::unexpected<ReadError> unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
    return failure(fmt::format("unknown variant `{}`, expected {}", name, platform::yaml::one_of(accepted)));
}

std::string element_count(std::size_t count) {
    return count == 1 ? std::string("1 element") : fmt::format("{} elements", count);
}

// ---------------------------------------------------------------------------
// Scalars

JsonRead<std::string> read_string(const json& value, std::string_view expected = "a string") {
    if (!value.is_string()) return invalid_type(value, expected);
    return value.get<std::string>();
}

JsonRead<std::optional<std::string>> read_optional_string(const json& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// An unsigned integer up to `max`. Integers out of range are invalid values;
// every other number (held as floating point) and every other type are
// invalid types.
JsonRead<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) return invalid_value(describe_json(value), expected);
        return number;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            return invalid_value(describe_json(value), expected);
        return static_cast<std::uint64_t>(number);
    }
    return invalid_type(value, expected);
}

JsonRead<bool> read_bool(const json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

// ---------------------------------------------------------------------------
// Records: an object read member by member, or an array of the fields in
// declared order.

struct Key {
    std::string_view name;
    bool required = false;
};

struct Record {
    std::string_view type;  // "struct Settings"
    std::span<const Key> keys;
    // Values inside a value whose kind is named by one of its keys are read
    // whole before their kind is known, and an over-long array there is
    // described by the number of fields instead.
    bool in_tagged_value = false;
};

// Reads the members of `object` (all but `skip`) in key order; members the
// record does not list are passed over. Then the first missing required key,
// in declared order, fails the read.
template <typename OnField>
Done read_members(const json& object, const Record& record, OnField&& on_field,
                  std::optional<std::string_view> skip = std::nullopt) {
    std::uint64_t seen = 0;
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (skip && member.key() == *skip) continue;
        for (std::size_t i = 0; i < record.keys.size(); ++i) {
            if (record.keys[i].name != member.key()) continue;
            seen |= std::uint64_t{1} << i;
            if (Done read = on_field(i, member.value()); !read) return read;
            break;
        }
    }
    for (std::size_t i = 0; i < record.keys.size(); ++i)
        if (record.keys[i].required && !(seen & (std::uint64_t{1} << i))) return missing_field(record.keys[i].name);
    return {};
}

// Reads the elements of `array` from `first` on as the record's fields in
// declared order. Fields that are not required may be left off at the end.
template <typename OnField>
Done read_elements(const json& array, std::size_t first, const Record& record, OnField&& on_field) {
    const std::size_t given = array.size() - first;
    for (std::size_t i = 0; i < record.keys.size(); ++i) {
        if (i < given) {
            if (Done read = on_field(i, array[first + i]); !read) return read;
        } else if (record.keys[i].required) {
            return invalid_length(given, fmt::format("{} with {}", record.type, element_count(record.keys.size())));
        }
    }
    if (given > record.keys.size())
        return invalid_length(given, record.in_tagged_value
                                         ? fmt::format("{} in sequence", element_count(record.keys.size()))
                                         : std::string("fewer elements in array"));
    return {};
}

template <typename OnField>
Done read_record(const json& value, const Record& record, OnField&& on_field) {
    if (value.is_object()) return read_members(value, record, on_field);
    if (value.is_array()) return read_elements(value, 0, record, on_field);
    return invalid_type(value, record.type);
}

// Stores the result of a field's reader.
template <typename T, typename U>
Done store(T& out, JsonRead<U> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    out = std::move(*read);
    return {};
}

// An optional record: null is not set.
template <typename T, typename Read>
Done store_optional(std::optional<T>& out, const json& value, Read&& read) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    return store(out, read(value));
}

// ---------------------------------------------------------------------------
// Variants

// A variant named by a JSON string or by an object with one member whose key
// names it. `content` is the member's value, or null for a bare name.
struct Choice {
    std::size_t index = 0;
    const json* content = nullptr;
};

JsonRead<Choice> read_choice(const json& value, std::span<const std::string_view> names) {
    const std::string* name = nullptr;
    const json* content = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        if (value.size() != 1) return invalid_value("map", "map with a single key");
        name = &value.begin().key();
        content = &value.begin().value();
    } else {
        return invalid_type(value, "string or map");
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return Choice{i, content};
    return unknown_variant(*name, names);
}

// A variant without content: a bare name, or a one-key object holding null.
Done read_unit_content(const Choice& choice) {
    if (choice.content && !choice.content->is_null()) return invalid_type(*choice.content, "unit");
    return {};
}

// The value of the key that names a value's kind. `index_count`: how many
// kinds a non-negative integer may select by position (none: no integers).
JsonRead<std::size_t> read_tag(const json& tag, std::span<const std::string_view> names,
                               std::optional<std::size_t> index_count) {
    if (tag.is_string()) {
        const auto& name = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return unknown_variant(name, names);
    }
    if (index_count && tag.is_number_unsigned()) {
        const auto index = tag.get<std::uint64_t>();
        if (index >= *index_count)
            return invalid_value(describe_json(tag), fmt::format("variant index 0 <= i < {}", *index_count));
        return static_cast<std::size_t>(index);
    }
    return invalid_type(tag, "variant identifier");
}

// A value whose kind is named by `tag_key` beside the kind's own members, or
// (when `positional`) an array whose first element names the kind. Members
// are looked at only after the tag, so a bad tag is reported first.
struct Tagged {
    std::size_t kind = 0;
    bool positional = false;
};

JsonRead<Tagged> read_tagged(const json& value, std::string_view tag_key, std::string_view expected,
                             std::span<const std::string_view> names, std::optional<std::size_t> index_count,
                             bool positional) {
    if (value.is_object()) {
        auto tag = value.find(tag_key);
        if (tag == value.end()) return missing_field(tag_key);
        auto kind = read_tag(*tag, names, index_count);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return Tagged{*kind, false};
    }
    if (positional && value.is_array()) {
        if (value.empty()) return missing_field(tag_key);
        auto kind = read_tag(value[0], names, index_count);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return Tagged{*kind, true};
    }
    return invalid_type(value, expected);
}

// The kind's own members of a tagged value.
template <typename OnField>
Done read_tagged_members(const json& value, const Tagged& tagged, std::string_view tag_key, const Record& record,
                         OnField&& on_field) {
    if (tagged.positional) return read_elements(value, 1, record, on_field);
    return read_members(value, record, on_field, tag_key);
}

// ---------------------------------------------------------------------------
// Settings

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

constexpr std::array<std::string_view, 3> auth_variants = {"KubeconfigFile", "ServiceAccountToken",
                                                           "ClientCertificate"};

JsonRead<KubernetesAuthMethod> read_auth_method(const json& value) {
    auto choice = read_choice(value, auth_variants);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (!choice->content) return failure("invalid type: unit variant, expected struct variant");
    const json& content = *choice->content;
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
    static constexpr std::array<Key, 1> keys{{{"hostname", false}}};
    GlobalApplicationValues global;
    auto read = read_record(value, {"struct GlobalApplicationValues", keys}, [&](std::size_t, const json& member) {
        return store(global.hostname, read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return global;
}

JsonRead<Settings> settings_from_json(const json& value) {
    static constexpr std::array<Key, 7> keys{{{"name", true},
                                              {"env", true},
                                              {"custom_values", false},
                                              {"harbor", false},
                                              {"ssh", false},
                                              {"kube_config", false},
                                              {"global", false}}};
    Settings settings;
    auto read = read_record(value, {"struct Settings", keys}, [&](std::size_t field, const json& member) -> Done {
        switch (field) {
            case 0: return store(settings.name, read_string(member));
            case 1: return store(settings.env, read_string(member));
            case 2:
                if (member.is_null()) settings.custom_values.reset();
                else settings.custom_values = yaml_value_from_json(member);
                return {};
            case 3: return store_optional(settings.harbor, member, read_harbor);
            case 4: return store_optional(settings.ssh, member, read_ssh);
            case 5: return store_optional(settings.kube_config, member, read_kube_config);
            default: return store_optional(settings.global, member, read_global);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return settings;
}

constexpr std::array<std::string_view, 4> step_names = {"vm", "k8s", "kubeconfig", "bundle"};

JsonRead<InstallSteps> install_steps_from_json(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    InstallSteps steps;
    for (const json& element : value) {
        auto choice = read_choice(element, step_names);
        if (!choice) return std::unexpected(std::move(choice.error()));
        if (Done unit = read_unit_content(*choice); !unit) return std::unexpected(std::move(unit.error()));
        steps.insert(*install_step_from_name(step_names[choice->index]));
    }
    return steps;
}

// ---------------------------------------------------------------------------
// Infrastructure

JsonRead<base::Uuid> uuid_from_json(const json& value) {
    if (!value.is_string()) return invalid_type(value, "a formatted UUID string");
    auto uuid = base::Uuid::parse(value.get_ref<const std::string&>());
    if (!uuid) return failure("UUID parsing failed: " + uuid.error().message());
    return *uuid;
}

JsonRead<VMConfig> vm_config_from_json(const json& value) {
    static constexpr std::array<Key, 5> keys{
        {{"master_count"}, {"worker_count"}, {"master_flavor"}, {"worker_flavor"}, {"vm_name_prefix"}}};
    VMConfig config;
    auto read = read_record(value, {"struct VMConfig", keys, true}, [&](std::size_t field, const json& member) {
        switch (field) {
            case 0: return store(config.master_count, read_unsigned(member, UINT64_MAX, "usize"));
            case 1: return store(config.worker_count, read_unsigned(member, UINT64_MAX, "usize"));
            case 2: return store(config.master_flavor, read_string(member));
            case 3: return store(config.worker_flavor, read_string(member));
            default: return store(config.vm_name_prefix, read_string(member));
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return config;
}

JsonRead<Provider> read_provider(const json& value) {
    static constexpr std::array<std::string_view, 2> provider_names = {"openstack", "virtuozzo"};
    auto tagged = read_tagged(value, "provider", "internally tagged enum Provider", provider_names, 1, true);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    static constexpr std::array<Key, 7> keys{{{"auth_url", true},
                                              {"username", true},
                                              {"domain_name", true},
                                              {"tenant_name", true},
                                              {"network_name", true},
                                              {"network_uuid", true},
                                              {"image_uuid", true}}};
    OpenStackConfig openstack;
    auto read = read_tagged_members(value, *tagged, "provider", {"struct OpenStackConfig", keys, true},
                                    [&](std::size_t field, const json& member) -> Done {
                                        switch (field) {
                                            case 0: return store(openstack.auth_url, read_string(member));
                                            case 1: return store(openstack.username, read_string(member));
                                            case 2: return store(openstack.domain_name, read_string(member));
                                            case 3: return store(openstack.tenant_name, read_string(member));
                                            case 4: return store(openstack.network_name, read_string(member));
                                            case 5: return store(openstack.network_uuid, uuid_from_json(member));
                                            default: return store(openstack.image_uuid, uuid_from_json(member));
                                        }
                                    });
    if (!read) return std::unexpected(std::move(read.error()));
    return Provider{std::move(openstack)};
}

JsonRead<KubernetesProvisioningNodeConfig> read_node(const json& value) {
    static constexpr std::array<Key, 4> keys{
        {{"hostname", true}, {"ssh_port", false}, {"ssh_user", false}, {"authentication", false}}};
    KubernetesProvisioningNodeConfig node;
    auto read = read_record(value, {"struct KubernetesProvisioningNodeConfig", keys, true},
                            [&](std::size_t field, const json& member) -> Done {
                                switch (field) {
                                    case 0: return store(node.hostname, read_string(member));
                                    case 1: {
                                        if (member.is_null()) {
                                            node.ssh_port.reset();
                                            return {};
                                        }
                                        auto port =
                                            read_unsigned(member, std::numeric_limits<std::uint16_t>::max(), "u16");
                                        if (!port) return std::unexpected(std::move(port.error()));
                                        node.ssh_port = static_cast<std::uint16_t>(*port);
                                        return {};
                                    }
                                    case 2: return store(node.ssh_user, read_optional_string(member));
                                    default: return store(node.authentication, read_optional_string(member));
                                }
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    return node;
}

JsonRead<std::vector<KubernetesProvisioningNodeConfig>> read_nodes(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<KubernetesProvisioningNodeConfig> nodes;
    nodes.reserve(value.size());
    for (const json& element : value) {
        auto node = read_node(element);
        if (!node) return std::unexpected(std::move(node.error()));
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

JsonRead<KubernetesClusterConfig> read_cluster(const json& value) {
    static constexpr std::array<Key, 2> keys{{{"control_plane_nodes"}, {"worker_nodes"}}};
    KubernetesClusterConfig cluster;
    auto read =
        read_record(value, {"struct KubernetesClusterConfig", keys, true}, [&](std::size_t field, const json& member) {
            return store(field == 0 ? cluster.control_plane_nodes : cluster.worker_nodes, read_nodes(member));
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return cluster;
}

JsonRead<Infrastructure> infrastructure_from_json(const json& value) {
    static constexpr std::array<std::string_view, 2> kinds = {"full_install", "k8s_installation"};
    auto tagged = read_tagged(value, "type", "internally tagged enum Infrastructure", kinds, std::nullopt, true);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    if (tagged->kind == 0) {
        static constexpr std::array<Key, 2> keys{{{"vm_config", true}, {"provider_credentials", true}}};
        FullInstall full;
        auto read =
            read_tagged_members(value, *tagged, "type", {"struct variant Infrastructure::FullInstall", keys, true},
                                [&](std::size_t field, const json& member) {
                                    if (field == 0) return store(full.vm_config, vm_config_from_json(member));
                                    return store(full.provider_credentials, read_provider(member));
                                });
        if (!read) return std::unexpected(std::move(read.error()));
        return full;
    }
    static constexpr std::array<Key, 1> keys{{{"kuberenetes_cluster", true}}};
    K8sInstallation k8s;
    auto read = read_tagged_members(
        value, *tagged, "type", {"struct variant Infrastructure::K8sInstallation", keys, true},
        [&](std::size_t, const json& member) { return store(k8s.kuberenetes_cluster, read_cluster(member)); });
    if (!read) return std::unexpected(std::move(read.error()));
    return k8s;
}

// ---------------------------------------------------------------------------
// Products

JsonRead<std::vector<base::Uuid>> uuid_list_from_json(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<base::Uuid> ids;
    ids.reserve(value.size());
    for (const json& element : value) {
        auto id = uuid_from_json(element);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    return ids;
}

JsonRead<BundleInput> read_products(const json& value) {
    static constexpr std::array<Key, 2> keys{{{"bundles_to_install"}, {"values"}}};
    BundleInput input;
    auto read = read_record(value, {"struct BundleInput", keys}, [&](std::size_t field, const json& member) -> Done {
        if (field == 0) return store(input.bundles_to_install, uuid_list_from_json(member));
        input.values = JsonValue(member);
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return input;
}

// ---------------------------------------------------------------------------
// Certificate management

constexpr std::array<std::string_view, 5> dns_providers = {"cloudflare", "route53", "digitalocean", "hetzner",
                                                           "rfc2136"};

// A provider named by its text, or by a one-key object whose value is null or
// an empty object.
JsonRead<Dns01Provider> read_dns_provider(const json& value) {
    auto choice = read_choice(value, dns_providers);
    if (!choice) return std::unexpected(std::move(choice.error()));
    const json* content = choice->content;
    if (content && !(content->is_object() && content->empty())) {
        if (Done unit = read_unit_content(*choice); !unit) return std::unexpected(std::move(unit.error()));
    }
    return static_cast<Dns01Provider>(choice->index);
}

JsonRead<std::map<std::string, base::SecretText>> read_credentials(const json& value) {
    if (!value.is_object()) return invalid_type(value, "a map");
    std::map<std::string, base::SecretText> credentials;
    for (auto member = value.begin(); member != value.end(); ++member) {
        auto text = read_string(member.value());
        if (!text) return std::unexpected(std::move(text.error()));
        credentials.emplace(member.key(), base::SecretText::take(std::move(*text)));
    }
    return credentials;
}

JsonRead<Route53Resolver> read_route53(const json& value) {
    static constexpr std::array<Key, 2> keys{{{"region", true}, {"hostedZoneID"}}};
    Route53Resolver resolver;
    auto read = read_record(value, {"struct Route53Resolver", keys, true}, [&](std::size_t field, const json& member) {
        return store(field == 0 ? resolver.region : resolver.hosted_zone_id, read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return resolver;
}

JsonRead<Rfc2136Resolver> read_rfc2136(const json& value) {
    static constexpr std::array<Key, 3> keys{{{"nameserver", true}, {"tsigKeyName", true}, {"tsigAlgorithm", true}}};
    Rfc2136Resolver resolver;
    auto read = read_record(value, {"struct Rfc2136Resolver", keys, true}, [&](std::size_t field, const json& member) {
        return store(field == 0   ? resolver.nameserver
                     : field == 1 ? resolver.tsig_key_name
                                  : resolver.tsig_algorithm,
                     read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return resolver;
}

JsonRead<Dns01Resolver> read_resolver(const json& value) {
    static constexpr std::array<Key, 2> keys{{{"route53"}, {"rfc2136"}}};
    Dns01Resolver resolver;
    auto read = read_record(value, {"struct Dns01Resolver", keys, true}, [&](std::size_t field, const json& member) {
        if (field == 0) return store_optional(resolver.route53, member, read_route53);
        return store_optional(resolver.rfc2136, member, read_rfc2136);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return resolver;
}

JsonRead<CertManagerInput> read_cert_manager(const json& value) {
    static constexpr std::array<std::string_view, 3> kinds = {"manual", "http01", "dns01"};
    auto tagged = read_tagged(value, "type", "struct CertManagerInput", kinds, kinds.size(), false);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    switch (tagged->kind) {
        case 0: {
            static constexpr std::array<Key, 2> keys{{{"cert_path", true}, {"key_path", true}}};
            Manual manual;
            auto read = read_members(
                value, {"struct Manual", keys, true},
                [&](std::size_t field, const json& member) {
                    return store(field == 0 ? manual.cert_path : manual.key_path, read_string(member, "path string"));
                },
                "type");
            if (!read) return std::unexpected(std::move(read.error()));
            return CertManagerInput{std::move(manual)};
        }
        case 1: {
            static constexpr std::array<Key, 1> keys{{{"email", true}}};
            Http01 http01;
            auto read = read_members(
                value, {"struct Http01", keys, true},
                [&](std::size_t, const json& member) { return store(http01.email, read_string(member)); }, "type");
            if (!read) return std::unexpected(std::move(read.error()));
            return CertManagerInput{std::move(http01)};
        }
        default: {
            static constexpr std::array<Key, 5> keys{
                {{"secret_name"}, {"provider", true}, {"email"}, {"credentials"}, {"resolver"}}};
            Dns01 dns01;
            auto read = read_members(
                value, {"struct Dns01", keys, true},
                [&](std::size_t field, const json& member) -> Done {
                    switch (field) {
                        case 0: return store(dns01.secret_name, read_string(member));
                        case 1: return store(dns01.provider, read_dns_provider(member));
                        case 2: return store(dns01.email, read_string(member));
                        case 3: return store(dns01.credentials, read_credentials(member));
                        default: return store(dns01.resolver, read_resolver(member));
                    }
                },
                "type");
            if (!read) return std::unexpected(std::move(read.error()));
            return CertManagerInput{std::move(dns01)};
        }
    }
}

// ---------------------------------------------------------------------------
// Platform values

JsonRead<std::optional<AdminUserValues>> read_admin_user(const json& value) {
    if (value.is_null()) return std::optional<AdminUserValues>();
    static constexpr std::array<Key, 4> keys{
        {{"username", true}, {"first_name", true}, {"last_name", true}, {"email", true}}};
    AdminUserValues admin;
    auto read = read_record(value, {"struct AdminUserValues", keys}, [&](std::size_t field, const json& member) {
        return store(field == 0   ? admin.username
                     : field == 1 ? admin.first_name
                     : field == 2 ? admin.last_name
                                  : admin.email,
                     read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<AdminUserValues>(std::move(admin));
}

JsonRead<std::optional<SmtpClientValues>> read_optional_smtp_client(const json& value) {
    if (value.is_null()) return std::optional<SmtpClientValues>();
    auto smtp = SmtpClientValues::deserialize_json(value);
    if (!smtp) return std::unexpected(std::move(smtp.error()));
    return std::optional<SmtpClientValues>(std::move(*smtp));
}

JsonRead<PlatformCoreApplicationValues> platform_core_from_json(const json& value) {
    PlatformCoreApplicationValues values;
    if (value.is_array()) {
        static constexpr std::array<Key, 2> keys{{{"smtpClient"}, {"admin_user"}}};
        auto read = read_elements(value, 0, {"struct PlatformCoreApplicationValues", keys},
                                  [&](std::size_t field, const json& member) {
                                      if (field == 0)
                                          return store(values.smtp_client, read_optional_smtp_client(member));
                                      return store(values.admin_user, read_admin_user(member));
                                  });
        if (!read) return std::unexpected(std::move(read.error()));
        return values;
    }
    if (!value.is_object()) return invalid_type(value, "struct PlatformCoreApplicationValues");
    // Both spellings name one member: "smtpClient" sorts first, so meeting
    // "smtp_client" after it is a repeated field.
    bool smtp_seen = false;
    for (auto member = value.begin(); member != value.end(); ++member) {
        const std::string& key = member.key();
        if (key == "smtpClient" || key == "smtp_client") {
            if (smtp_seen) return failure("duplicate field `smtpClient`");
            smtp_seen = true;
            if (Done read = store(values.smtp_client, read_optional_smtp_client(member.value())); !read)
                return std::unexpected(std::move(read.error()));
        } else if (key == "admin_user") {
            if (Done read = store(values.admin_user, read_admin_user(member.value())); !read)
                return std::unexpected(std::move(read.error()));
        }
    }
    return values;
}

// ---------------------------------------------------------------------------
// Writing

// JSON keys are texts: a scalar key is written as its text, anything else
// cannot be.
std::expected<std::string, std::string> key_text(const YamlValue& key) {
    if (const auto* text = key.as_text()) return *text;
    if (const auto* flag = key.as_bool()) return std::string(*flag ? "true" : "false");
    if (const auto* natural = key.as_unsigned()) return std::to_string(*natural);
    if (const auto* integer = key.as_signed()) return std::to_string(*integer);
    if (const auto* floating = key.as_floating()) {
        if (!std::isfinite(*floating)) return std::unexpected("float key must be finite (got NaN or +/-inf)");
        return platform::yaml::format_float(*floating);
    }
    return std::unexpected("key must be a string");
}

std::expected<void, std::string> append_json(std::string& out, const YamlValue& value) {
    if (value.is_null()) {
        out += "null";
    } else if (const auto* flag = value.as_bool()) {
        out += *flag ? "true" : "false";
    } else if (const auto* natural = value.as_unsigned()) {
        out += std::to_string(*natural);
    } else if (const auto* integer = value.as_signed()) {
        out += std::to_string(*integer);
    } else if (const auto* floating = value.as_floating()) {
        // JSON has no not-a-number or infinity.
        out += std::isfinite(*floating) ? platform::yaml::format_float(*floating) : "null";
    } else if (const auto* text = value.as_text()) {
        base::append_json_string(out, *text);
    } else if (const auto* items = value.as_sequence()) {
        out += '[';
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (i > 0) out += ',';
            if (auto written = append_json(out, (*items)[i]); !written) return written;
        }
        out += ']';
    } else if (const auto* entries = value.as_mapping()) {
        out += '{';
        for (std::size_t i = 0; i < entries->size(); ++i) {
            auto key = key_text((*entries)[i].first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (i > 0) out += ',';
            base::append_json_string(out, *key);
            out += ':';
            if (auto written = append_json(out, (*entries)[i].second); !written) return written;
        }
        out += '}';
    } else {
        const YamlValue::Tagged& tagged = *value.as_tagged();
        out += '{';
        base::append_json_string(out, tagged.tag.starts_with('!') ? tagged.tag : "!" + tagged.tag);
        out += ':';
        if (auto written = append_json(out, tagged.value); !written) return written;
        out += '}';
    }
    return {};
}

// A mapping with the value under `key` replaced.
YamlValue with_entry(const YamlValue& mapping, std::string_view key, YamlValue replacement) {
    YamlValue out = YamlValue::mapping();
    for (const auto& [entry_key, entry_value] : *mapping.as_mapping()) {
        const std::string* name = entry_key.as_text();
        out.add(name ? *name : std::string(), name && *name == key ? replacement : entry_value);
    }
    return out;
}

// The YAML form's document, except that a cluster credential's kind is the
// key of a one-member object where YAML puts it in a tag.
YamlValue json_document(const Config& config) {
    YamlValue document = config.to_yaml_value();
    if (!config.settings.kube_config) return document;
    YamlValue cluster = write_kubernetes_cluster(*config.settings.kube_config);
    YamlValue method;
    for (const auto& [key, value] : *cluster.as_mapping())
        if (const auto* tagged = value.as_tagged(); tagged && key.as_text() && *key.as_text() == "auth_method")
            method = YamlValue().add(tagged->tag.substr(1), tagged->value);
    const YamlValue& settings = document.as_mapping()->front().second;
    return with_entry(document, "settings",
                      with_entry(settings, "kube_config", with_entry(cluster, "auth_method", std::move(method))));
}

// ---------------------------------------------------------------------------
// The document

// The reader and the writer recurse into free-form values; a value nested
// deeper than this (an outside page can send one) is refused before either
// starts.
bool nested_deeper_than(const json& root, std::size_t limit) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        if (depth > limit) return true;
        for (const json& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

platform::yaml::ReadResult<SmtpClientValues> SmtpClientValues::deserialize_json(const nlohmann::json& value) {
    static constexpr std::array<Key, 7> keys{
        {{"existingSecret"}, {"host"}, {"port"}, {"from"}, {"username"}, {"password"}, {"useSsl"}}};
    SmtpClientValues smtp;
    auto read =
        read_record(value, {"struct SmtpClientValues", keys}, [&](std::size_t field, const json& member) -> Done {
            switch (field) {
                case 0: return store(smtp.existing_secret, read_string(member));
                case 1: return store(smtp.host, read_string(member));
                case 2: {
                    auto number = read_unsigned(member, std::numeric_limits<std::uint16_t>::max(), "u16");
                    if (!number) return std::unexpected(std::move(number.error()));
                    smtp.port = static_cast<std::uint16_t>(*number);
                    return {};
                }
                case 3: return store(smtp.from, read_string(member));
                case 4: return store(smtp.username, read_string(member));
                case 5: {
                    auto text = read_string(member);
                    if (!text) return std::unexpected(std::move(text.error()));
                    smtp.password = base::SecretText::take(std::move(*text));
                    return {};
                }
                default: return store(smtp.use_ssl, read_bool(member));
            }
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return smtp;
}

platform::yaml::ReadResult<Config> Config::deserialize_json(const nlohmann::json& value,
                                                            const base::Environment& environment) {
    if (nested_deeper_than(value, platform::yaml::max_nesting_depth)) return failure("recursion limit exceeded");
    static constexpr std::array<Key, 6> keys{
        {{"settings", true}, {"install_steps"}, {"infrastructure"}, {"products"}, {"cert_manager"}, {"platform_core"}}};
    Config config;
    config.install_steps = default_install_steps();
    auto read = read_record(value, {"struct Config", keys}, [&](std::size_t field, const json& member) -> Done {
        switch (field) {
            case 0: return store(config.settings, settings_from_json(member));
            case 1: return store(config.install_steps, install_steps_from_json(member));
            case 2: return store_optional(config.infrastructure, member, infrastructure_from_json);
            case 3: return store_optional(config.products, member, read_products);
            case 4: return store_optional(config.cert_manager, member, read_cert_manager);
            default: return store_optional(config.platform_core, member, platform_core_from_json);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    take_environment_passwords(config, environment);
    return config;
}

std::expected<std::string, std::string> to_json_text(const YamlValue& value) {
    std::string out;
    if (auto written = append_json(out, value); !written) return std::unexpected(std::move(written.error()));
    return out;
}

base::Result<std::string> Config::serialize_json() const {
    if (!paths_are_utf8(*this)) return std::unexpected(base::Error("path contains invalid UTF-8 characters"));
    auto text = to_json_text(json_document(*this));
    if (!text) return std::unexpected(base::Error(std::move(text.error())));
    return std::move(*text);
}

}  // namespace installer_commons::config

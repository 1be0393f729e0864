/*
 * Reads the infrastructure section from parsed JSON as either a full installation, with virtual
 * machine settings and provider credentials, or an installation onto listed Kubernetes nodes. The
 * outer "type" picks the branch, and a nested "provider" tag works in a similar way one level
 * down. Records here can be objects or arrays in keys order, so the order of a keys array is part
 * of the accepted notation as well as the callback's field numbering. Readers fill a local value
 * and return it only when complete; the first error ends the whole read.
 */
#include "commons/config/json_form_sections.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "commons/config/environment_secret.h"

namespace installer_commons::config::json_form {
namespace {

// No key is required, so {} and [] both return the VMConfig defaults, and [3, 2] sets only
// master_count to 3 and worker_count to 2.
JsonRead<VMConfig> vm_config_from_json(const json& value) {
    static constexpr std::array<Key, 5> keys{
        {{"master_count"}, {"worker_count"}, {"master_flavor"}, {"worker_flavor"}, {"vm_name_prefix"}}};
    VMConfig config;
    auto read = read_record(value, {"struct VMConfig", keys, true}, [&](std::size_t field, const json& member) {
        switch (field) {
            // UINT64_MAX sets no limit beyond the type itself: 0 is accepted, -1 is an invalid
            // value, and 3.0, held as floating point, is an invalid type.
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
    // There are two names but only one index: "virtuozzo" is accepted as text, while the number 1
    // fails, expecting "variant index 0 <= i < 1".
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
    // Both provider names take the same seven fields, so the kind is not consulted here. In array
    // form the tag is element 0 and the fields are elements 1 to 7, all of them required.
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
                                        // Null clears the port. Leaving the key out is different:
                                        // the callback then does not run for it, and the node's
                                        // default stands.
                                        if (member.is_null()) {
                                            node.ssh_port.reset();
                                            return {};
                                        }
                                        auto port =
                                            read_unsigned(member, std::numeric_limits<std::uint16_t>::max(), "u16");
                                        if (!port) return std::unexpected(std::move(port.error()));
                                        // The cast cannot lose digits because read_unsigned has
                                        // already refused values over 65535; 70000 fails as an
                                        // invalid value expecting u16.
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
    // An empty array is a valid, empty list, and one bad node discards those already read.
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
            // Neither list is required: an array with one element fills control_plane_nodes and
            // leaves worker_nodes at its default.
            return store(field == 0 ? cluster.control_plane_nodes : cluster.worker_nodes, read_nodes(member));
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return cluster;
}

}  // namespace

JsonRead<Infrastructure> infrastructure_from_json(const json& value) {
    static constexpr std::array<std::string_view, 2> kinds = {"full_install", "k8s_installation"};
    // With no index count, a numeric tag is refused as an invalid type, unlike the provider tag,
    // where 0 is allowed. The final true permits the array form, with the kind's name as element
    // 0.
    auto tagged = read_tagged(value, "type", "internally tagged enum Infrastructure", kinds, std::nullopt, true);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    if (tagged->kind == 0) {
        static constexpr std::array<Key, 2> keys{{{"vm_config", true}, {"provider_credentials", true}}};
        FullInstall full;
        // Which error surfaces first depends on the notation: an object's keys come sorted, so
        // provider_credentials is read before vm_config, while in an array vm_config goes first.
        // An array holding just the tag and vm_config fails with "invalid length 1", since the tag
        // is not counted.
        auto read =
            read_tagged_members(value, *tagged, "type", {"struct variant Infrastructure::FullInstall", keys, true},
                                [&](std::size_t field, const json& member) {
                                    if (field == 0) return store(full.vm_config, vm_config_from_json(member));
                                    return store(full.provider_credentials, read_provider(member));
                                });
        if (!read) return std::unexpected(std::move(read.error()));
        return full;
    }
    // Keys are matched byte for byte, so documents must use exactly this spelling; any other is
    // passed over and ends in a missing field error.
    static constexpr std::array<Key, 1> keys{{{"kuberenetes_cluster", true}}};
    K8sInstallation k8s;
    auto read = read_tagged_members(
        value, *tagged, "type", {"struct variant Infrastructure::K8sInstallation", keys, true},
        [&](std::size_t, const json& member) { return store(k8s.kuberenetes_cluster, read_cluster(member)); });
    if (!read) return std::unexpected(std::move(read.error()));
    return k8s;
}

}  // namespace installer_commons::config::json_form

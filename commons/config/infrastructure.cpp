/*
 * Turns the document's infrastructure section into one of two records and back into document form.
 * read_infrastructure separates the type key from the rest, and the type decides which reader gets
 * the remaining entries: machines to create plus a cloud account, or lists of existing machines.
 * Each reader gives read_fields its key names and a callback that stores one value, and a failure
 * ends the whole read. Required keys are checked after the values are read, so within a record a
 * bad value is reported ahead of a missing key. The cloud password is left empty here and left out
 * on writing.
 */
#include "commons/config/infrastructure.h"

#include <array>
#include <limits>

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/config/text_fields.h"
#include "commons/platform/yaml/yaml_scalar.h"
#include "commons/platform/yaml/yaml_uuid_list.h"

namespace installer_commons::config {

using platform::yaml::invalid_type;
using platform::yaml::is_null;
using platform::yaml::missing_field;
using platform::yaml::Node;
using platform::yaml::NodeEntry;
using platform::yaml::read_fields;
using platform::yaml::read_optional_text;
using platform::yaml::read_text;
using platform::yaml::read_unsigned;
using platform::yaml::read_uuid;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;
using platform::yaml::record_entries;
using platform::yaml::split_internal_tag;
using platform::yaml::unknown_variant;
using platform::yaml::YamlValue;

namespace {

// The names offered in the unknown-variant message, in the order it prints them. The comparisons
// that pick a kind are spelt out in read_infrastructure, so a new kind has to be added in both
// places.
constexpr std::array<std::string_view, 2> infrastructure_kinds = {"full_install", "k8s_installation"};
// Used for the error message alone; read_provider compares the tag with its own literals.
constexpr std::array<std::string_view, 2> infrastructure_provider_names = {"openstack", "virtuozzo"};

// Collects the values in optionals first, because the record's plain members could not show which
// keys were absent. The entries come from the split in read_provider, and node serves the
// missing-field errors. A key outside the seven names, such as password, is passed over and does
// not reach the record.
ReadResult<OpenStackConfig> read_openstack(const Node& node, std::span<const NodeEntry> entries, const ReadForm& form) {
    // A key's position here is its slot in texts, and the return statement moves the slots out by
    // number, so the order must match the record's text members with the password left out.
    static constexpr std::array<std::string_view, 5> text_keys = {"auth_url", "username", "domain_name", "tenant_name",
                                                                  "network_name"};
    std::array<std::optional<std::string>, 5> texts;
    std::optional<base::Uuid> network_uuid, image_uuid;
    auto read = read_fields(
        entries, {"auth_url", "username", "domain_name", "tenant_name", "network_name", "network_uuid", "image_uuid"},
        [&](std::string_view key, const Node& value) -> ReadResult<void> {
            if (key == "network_uuid" || key == "image_uuid") {
                auto uuid = read_uuid(value, form);
                if (!uuid) return std::unexpected(std::move(uuid.error()));
                (key == "network_uuid" ? network_uuid : image_uuid) = *uuid;
                return {};
            }
            // Both UUID keys have returned by now, so the key is one of text_keys and the search
            // stops inside the array, at index 3 for tenant_name. A text key added to the
            // read_fields list must be added to text_keys too, or the loop would run past the end.
            std::size_t index = 0;
            while (text_keys[index] != key) ++index;
            return text_into(texts[index], value, form);
        });
    if (!read) return std::unexpected(std::move(read.error()));
    // One missing key is reported at a time: texts in text_keys order, then network_uuid, then
    // image_uuid. With username and image_uuid both absent, the error names username.
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!texts[i]) return std::unexpected(missing_field(text_keys[i], node));
    if (!network_uuid) return std::unexpected(missing_field("network_uuid", node));
    if (!image_uuid) return std::unexpected(missing_field("image_uuid", node));
    // The password is the environment's (take_environment_passwords).
    return OpenStackConfig{std::move(*texts[0]), std::move(*texts[1]), base::SecretText(), std::move(*texts[2]),
                           std::move(*texts[3]), std::move(*texts[4]), *network_uuid,      *image_uuid};
}

// Both accepted tags fill the same virtuozzo member, so the spelling used in the document is not
// kept, and write_infrastructure puts out virtuozzo for either.
ReadResult<Provider> read_provider(const Node& node, const ReadForm& form) {
    auto tagged = split_internal_tag(node, "provider", "internally tagged enum Provider", form);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    // The tag is checked before the account is read, so an unknown provider is reported even when
    // the account's keys are wrong too. The error takes its mark from the tag's own node, not from
    // the mapping around it.
    if (tagged->tag != "virtuozzo" && tagged->tag != "openstack")
        return std::unexpected(
            unknown_variant(tagged->tag, infrastructure_provider_names, tagged->tag_node->mark()).within("provider"));
    auto openstack = read_openstack(node, tagged->entries, form);
    if (!openstack) return std::unexpected(std::move(openstack.error()));
    return Provider{std::move(*openstack)};
}

// Only hostname is required. It is held in an optional outside the record, since the record's
// plain string would look the same for an absent key and an empty text. The other three members
// start absent and stay so when their key is missing or null.
ReadResult<KubernetesProvisioningNodeConfig> read_node_config(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct KubernetesProvisioningNodeConfig", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> hostname;
    KubernetesProvisioningNodeConfig config;
    auto read = read_fields(*entries, {"hostname", "ssh_port", "ssh_user", "authentication"},
                            [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                if (key == "hostname") return text_into(hostname, value, form);
                                if (key == "ssh_port") {
                                    // Null has to be caught before read_unsigned, which is asked
                                    // for a number. With this branch "ssh_port: ~" leaves the port
                                    // absent, just as a missing key does.
                                    if (is_null(value)) {
                                        config.ssh_port.reset();
                                        return {};
                                    }
                                    // The limit makes the narrowing cast below lossless: 65535 is
                                    // the largest port accepted, and 70000 is refused here instead
                                    // of wrapping to 4464.
                                    auto port =
                                        read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16", form);
                                    if (!port) return std::unexpected(std::move(port.error()));
                                    config.ssh_port = static_cast<std::uint16_t>(*port);
                                    return {};
                                }
                                // Just ssh_user and authentication are left, so one comparison
                                // picks the member. A new key needs its own branch above this one,
                                // or its text would land in authentication.
                                auto text = read_optional_text(value, form);
                                if (!text) return std::unexpected(std::move(text.error()));
                                (key == "ssh_user" ? config.ssh_user : config.authentication) = std::move(*text);
                                return {};
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!hostname) return std::unexpected(missing_field("hostname", node));
    config.hostname = std::move(*hostname);
    return config;
}

// Stops at the first bad machine and adds its zero-based index to the error, so a failure in the
// second machine is marked 1. An empty sequence gives an empty list.
ReadResult<std::vector<KubernetesProvisioningNodeConfig>> read_node_list(const Node& node, const ReadForm& form) {
    // Null does not count as an empty list: a key with nothing after it fails here, while []
    // passes. A sequence carrying a tag from outside the core schema is refused as well.
    if (!node.is_sequence() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(invalid_type(node, "a sequence", form));
    std::vector<KubernetesProvisioningNodeConfig> nodes;
    for (std::size_t i = 0; i < node.items().size(); ++i) {
        auto config = read_node_config(*node.items()[i], form);
        if (!config) return std::unexpected(std::move(config.error()).within(i));
        nodes.push_back(std::move(*config));
    }
    return nodes;
}

// Neither list is required. A missing key leaves its vector empty, so an empty mapping reads as a
// cluster without machines; whether that is enough to install on is not decided here.
ReadResult<KubernetesClusterConfig> read_cluster_config(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct KubernetesClusterConfig", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    KubernetesClusterConfig config;
    auto read = read_fields(*entries, {"control_plane_nodes", "worker_nodes"},
                            [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                auto nodes = read_node_list(value, form);
                                if (!nodes) return std::unexpected(std::move(nodes.error()));
                                (key == "control_plane_nodes" ? config.control_plane_nodes : config.worker_nodes) =
                                    std::move(*nodes);
                                return {};
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    return config;
}

// Absent values are written as explicit nulls, so each key shows in the document, and
// read_node_config turns those nulls back into absent values.
YamlValue write_node(const KubernetesProvisioningNodeConfig& node) {
    YamlValue out;
    out.add("hostname", YamlValue::text(node.hostname));
    out.add("ssh_port", node.ssh_port ? YamlValue::unsigned_integer(*node.ssh_port) : YamlValue::null());
    out.add("ssh_user", optional_text(node.ssh_user));
    out.add("authentication", optional_text(node.authentication));
    return out;
}

// No machines become an empty sequence, not null. This matters for reading back, because
// read_node_list refuses null.
YamlValue write_nodes(const std::vector<KubernetesProvisioningNodeConfig>& nodes) {
    YamlValue::Sequence items;
    for (const auto& node : nodes) items.push_back(write_node(node));
    return YamlValue::sequence(std::move(items));
}

}  // namespace

// Values are stored straight into a record that already holds the defaults, so missing keys need
// no check: {worker_count: 4} gives 3 masters and 4 workers. In the strict form used by
// read_infrastructure, a key with a null value is an error and does not fall back to the default.
// Other callers get the typing of the form they pass.
ReadResult<VMConfig> read_vm_config(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct VMConfig", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    VMConfig config;
    auto read =
        read_fields(*entries, {"master_count", "worker_count", "master_flavor", "worker_flavor", "vm_name_prefix"},
                    [&](std::string_view key, const Node& value) -> ReadResult<void> {
                        if (key == "master_count" || key == "worker_count") {
                            // The limit is the full range of the 64-bit member, so the value can
                            // be stored without a cast. The text "usize" is the type name shown in
                            // error messages.
                            auto count = read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize", form);
                            if (!count) return std::unexpected(std::move(count.error()));
                            (key == "master_count" ? config.master_count : config.worker_count) = *count;
                            return {};
                        }
                        // Three text keys remain, and the last arm of the choice below takes the
                        // one it does not name, vm_name_prefix.
                        auto text = read_text(value, form);
                        if (!text) return std::unexpected(std::move(text.error()));
                        (key == "master_flavor"   ? config.master_flavor
                         : key == "worker_flavor" ? config.worker_flavor
                                                  : config.vm_name_prefix) = std::move(*text);
                        return {};
                    });
    if (!read) return std::unexpected(std::move(read.error()));
    return config;
}

ReadResult<Infrastructure> read_infrastructure(const Node& node, const ReadForm& outer_form) {
    // The section is typed strictly: its kind is only known once the whole
    // mapping is read, so every plain scalar is resolved first.
    const ReadForm form = outer_form.strict();
    // The type key may stand anywhere in the mapping, even last. A section that is not a mapping,
    // or whose type key is missing or repeated, fails here before a kind is considered.
    auto tagged = split_internal_tag(node, "type", "internally tagged enum Infrastructure", form);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    if (tagged->tag == "full_install") {
        // The optionals tell a missing vm_config from one left at its defaults: an empty mapping
        // is a valid value, while no key at all is an error.
        std::optional<VMConfig> vm_config;
        std::optional<Provider> provider;
        auto read = read_fields(tagged->entries, {"vm_config", "provider_credentials"},
                                [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                    if (key == "vm_config") {
                                        auto config = read_vm_config(value, form);
                                        if (!config) return std::unexpected(std::move(config.error()));
                                        vm_config = std::move(*config);
                                        return {};
                                    }
                                    auto credentials = read_provider(value, form);
                                    if (!credentials) return std::unexpected(std::move(credentials.error()));
                                    provider = std::move(*credentials);
                                    return {};
                                });
        if (!read) return std::unexpected(std::move(read.error()));
        if (!vm_config) return std::unexpected(missing_field("vm_config", node));
        if (!provider) return std::unexpected(missing_field("provider_credentials", node));
        return FullInstall{std::move(*vm_config), std::move(*provider)};
    }
    if (tagged->tag == "k8s_installation") {
        std::optional<KubernetesClusterConfig> cluster;
        // The callback ignores the key because just one name is listed; a second name would have
        // to be told apart here.
        auto read = read_fields(tagged->entries, {"kuberenetes_cluster"},
                                [&](std::string_view, const Node& value) -> ReadResult<void> {
                                    auto config = read_cluster_config(value, form);
                                    if (!config) return std::unexpected(std::move(config.error()));
                                    cluster = std::move(*config);
                                    return {};
                                });
        if (!read) return std::unexpected(std::move(read.error()));
        if (!cluster) return std::unexpected(missing_field("kuberenetes_cluster", node));
        return K8sInstallation{std::move(*cluster)};
    }
    // Reached when the tag equals neither kind. The comparison is exact, so Full_Install ends up
    // here too.
    return std::unexpected(unknown_variant(tagged->tag, infrastructure_kinds, tagged->tag_node->mark()).within("type"));
}

// Writes the values in force, including those that came from defaults, so a written document keeps
// its meaning if a default changes later.
YamlValue write_vm_config(const VMConfig& vm_config) {
    YamlValue out;
    out.add("master_count", YamlValue::unsigned_integer(vm_config.master_count));
    out.add("worker_count", YamlValue::unsigned_integer(vm_config.worker_count));
    out.add("master_flavor", YamlValue::text(vm_config.master_flavor));
    out.add("worker_flavor", YamlValue::text(vm_config.worker_flavor));
    out.add("vm_name_prefix", YamlValue::text(vm_config.vm_name_prefix));
    return out;
}

// Keys go out in the order they are added, which puts type ahead of the kind's own keys. Reading
// does not depend on that order, but the expected document text does.
YamlValue write_infrastructure(const Infrastructure& infrastructure) {
    YamlValue out;
    if (const auto* full = std::get_if<FullInstall>(&infrastructure)) {
        const OpenStackConfig& openstack = full->provider_credentials.virtuozzo;
        out.add("type", YamlValue::text("full_install"));
        out.add("vm_config", write_vm_config(full->vm_config));
        // The password stays out of the document in every form.
        out.add("provider_credentials", YamlValue()
                                            .add("provider", YamlValue::text("virtuozzo"))
                                            .add("auth_url", YamlValue::text(openstack.auth_url))
                                            .add("username", YamlValue::text(openstack.username))
                                            .add("domain_name", YamlValue::text(openstack.domain_name))
                                            .add("tenant_name", YamlValue::text(openstack.tenant_name))
                                            .add("network_name", YamlValue::text(openstack.network_name))
                                            .add("network_uuid", YamlValue::text(openstack.network_uuid.to_string()))
                                            .add("image_uuid", YamlValue::text(openstack.image_uuid.to_string())));
        return out;
    }
    // With two alternatives, not being FullInstall means being K8sInstallation. A third kind would
    // make std::get throw std::bad_variant_access here until it had a branch of its own.
    const auto& k8s = std::get<K8sInstallation>(infrastructure);
    out.add("type", YamlValue::text("k8s_installation"));
    out.add("kuberenetes_cluster",
            YamlValue()
                .add("control_plane_nodes", write_nodes(k8s.kuberenetes_cluster.control_plane_nodes))
                .add("worker_nodes", write_nodes(k8s.kuberenetes_cluster.worker_nodes)));
    return out;
}

// Doubled braces are fmt's escape for literal ones. Texts go through debug_quote and counts print
// bare, so a flavor "12" can be told from a count of 12.
std::string to_debug(const VMConfig& vm_config) {
    return fmt::format(
        "VMConfig {{ master_count: {}, worker_count: {}, master_flavor: {}, worker_flavor: {}, vm_name_prefix: {} }}",
        vm_config.master_count, vm_config.worker_count, base::debug_quote(vm_config.master_flavor),
        base::debug_quote(vm_config.worker_flavor), base::debug_quote(vm_config.vm_name_prefix));
}

// The password goes through its own to_debug, which yields the redaction marker. Passing the
// exposed text instead would put the secret into whatever this string is used for.
std::string to_debug(const OpenStackConfig& openstack) {
    return fmt::format(
        "OpenStackConfig {{ auth_url: {}, username: {}, password: {}, domain_name: {}, tenant_name: {}, "
        "network_name: {}, network_uuid: {}, image_uuid: {} }}",
        base::debug_quote(openstack.auth_url), base::debug_quote(openstack.username), to_debug(openstack.password),
        base::debug_quote(openstack.domain_name), base::debug_quote(openstack.tenant_name),
        base::debug_quote(openstack.network_name), openstack.network_uuid.to_string(),
        openstack.image_uuid.to_string());
}

}  // namespace installer_commons::config

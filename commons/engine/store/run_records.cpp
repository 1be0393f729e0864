#include "commons/engine/store/run_records.h"

#include <fmt/core.h>

#include <array>
#include <limits>
#include <optional>

#include "commons/base/debug_format.h"
#include "commons/base/utf8.h"
#include "commons/engine/store/yaml_fields.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::engine::store {

namespace yaml = platform::yaml;

using yaml::Node;
using yaml::ReadError;
using yaml::ReadForm;
using yaml::ReadResult;
using yaml::YamlValue;

namespace {

constexpr std::array<std::string_view, 2> role_names = {"Master", "Worker"};

ReadResult<VMRole> read_role(const Node& node, const ReadForm& form) {
    return fields::unit_variant<VMRole>(node, form, role_names);
}

// The login is an untagged choice whose only readable variant is a key path:
// a value is taken as it resolves by the core schema, so only a text becomes
// a path (a quoted '22' does, a plain 22 does not).
ReadResult<NodeAuthentication> read_authentication(const Node& node, const ReadForm&) {
    if (node.is_scalar() && (!node.has_tag() || node.has_core_schema_tag()) &&
        yaml::resolve_scalar(node).kind == yaml::ScalarValue::Kind::text)
        return NodeAuthentication(PrivateKey{std::string(node.text())});
    return std::unexpected(
        ReadError("data did not match any variant of untagged enum NodeAuthentication", node.mark()));
}

ReadResult<std::uint64_t> read_u16(const Node& node, const ReadForm& form) {
    return yaml::read_unsigned(node, std::numeric_limits<std::uint16_t>::max(), "u16", form);
}

ReadResult<std::uint64_t> read_u64(const Node& node, const ReadForm& form) {
    return yaml::read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64", form);
}

ReadResult<CheckResult> read_check_result(const Node& node, const ReadForm& form) {
    auto entries = yaml::record_entries(node, "struct CheckResult", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> id, name, message;
    std::optional<bool> passed, critical;
    auto read = yaml::read_fields(*entries, {"id", "name", "passed", "critical", "message"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      if (key == "id") return fields::into(id, value, form, fields::text);
                                      if (key == "name") return fields::into(name, value, form, fields::text);
                                      if (key == "passed") return fields::into(passed, value, form, fields::boolean);
                                      if (key == "critical")
                                          return fields::into(critical, value, form, fields::boolean);
                                      return fields::into(message, value, form, fields::text);
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!id) return std::unexpected(yaml::missing_field("id", node));
    if (!name) return std::unexpected(yaml::missing_field("name", node));
    if (!passed) return std::unexpected(yaml::missing_field("passed", node));
    if (!critical) return std::unexpected(yaml::missing_field("critical", node));
    if (!message) return std::unexpected(yaml::missing_field("message", node));
    return CheckResult{std::move(*id), std::move(*name), *passed, *critical, std::move(*message)};
}

YamlValue write_check_result(const CheckResult& check) {
    YamlValue out;
    out.add("id", YamlValue::text(check.id));
    out.add("name", YamlValue::text(check.name));
    out.add("passed", YamlValue::boolean(check.passed));
    out.add("critical", YamlValue::boolean(check.critical));
    out.add("message", YamlValue::text(check.message));
    return out;
}

std::expected<YamlValue, std::string> write_node_list(const std::vector<NodeCredentials>& nodes) {
    YamlValue::Sequence items;
    items.reserve(nodes.size());
    for (const auto& node : nodes) {
        auto item = write_node_credentials(node);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    return YamlValue::sequence(std::move(items));
}

}  // namespace

std::string to_string(VMRole role) { return std::string(role_names[static_cast<std::size_t>(role)]); }

YamlValue write_provisioned_vm(const ProvisionedVM& vm) {
    YamlValue out;
    out.add("name", YamlValue::text(vm.name));
    out.add("ip_address", YamlValue::text(vm.ip_address));
    out.add("role", YamlValue::text(to_string(vm.role)));
    return out;
}

std::expected<YamlValue, std::string> write_node_credentials(const NodeCredentials& node) {
    const auto* key = std::get_if<PrivateKey>(&node.authentication);
    if (!key) return std::unexpected("the enum variant NodeAuthentication::Password cannot be serialized");
    if (!base::is_valid_utf8(key->path)) return std::unexpected("path contains invalid UTF-8 characters");
    YamlValue out;
    out.add("hostname", YamlValue::text(node.hostname));
    out.add("ssh_port", YamlValue::unsigned_integer(node.ssh_port));
    out.add("ssh_user", YamlValue::text(node.ssh_user));
    out.add("authentication", YamlValue::text(key->path));
    return out;
}

std::expected<YamlValue, std::string> write_cluster_credentials(const ClusterCredentials& credentials) {
    auto control_plane = write_node_list(credentials.control_plane_nodes);
    if (!control_plane) return std::unexpected(std::move(control_plane.error()));
    auto workers = write_node_list(credentials.worker_nodes);
    if (!workers) return std::unexpected(std::move(workers.error()));
    YamlValue out;
    out.add("control_plane_nodes", std::move(*control_plane));
    out.add("worker_nodes", std::move(*workers));
    return out;
}

YamlValue write_preflight_results(const PreflightResults& results) {
    YamlValue::Sequence checks;
    checks.reserve(results.checks.size());
    for (const auto& check : results.checks) checks.push_back(write_check_result(check));
    YamlValue out;
    out.add("all_critical_passed", YamlValue::boolean(results.all_critical_passed));
    out.add("all_passed", YamlValue::boolean(results.all_passed));
    out.add("checks", YamlValue::sequence(std::move(checks)));
    out.add("passed_count", YamlValue::unsigned_integer(results.passed_count));
    out.add("failed_count", YamlValue::unsigned_integer(results.failed_count));
    out.add("critical_failures", YamlValue::unsigned_integer(results.critical_failures));
    out.add("warnings", YamlValue::unsigned_integer(results.warnings));
    return out;
}

ReadResult<ProvisionedVM> read_provisioned_vm(const Node& node, const ReadForm& form) {
    auto entries = yaml::record_entries(node, "struct ProvisionedVM", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> name, ip_address;
    std::optional<VMRole> role;
    auto read = yaml::read_fields(*entries, {"name", "ip_address", "role"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      if (key == "name") return fields::into(name, value, form, fields::text);
                                      if (key == "ip_address")
                                          return fields::into(ip_address, value, form, fields::text);
                                      return fields::into(role, value, form, read_role);
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!name) return std::unexpected(yaml::missing_field("name", node));
    if (!ip_address) return std::unexpected(yaml::missing_field("ip_address", node));
    if (!role) return std::unexpected(yaml::missing_field("role", node));
    return ProvisionedVM{std::move(*name), std::move(*ip_address), *role};
}

ReadResult<NodeCredentials> read_node_credentials(const Node& node, const ReadForm& form) {
    auto entries = yaml::record_entries(node, "struct NodeCredentials", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::string> hostname, ssh_user;
    std::optional<std::uint64_t> ssh_port;
    std::optional<NodeAuthentication> authentication;
    auto read = yaml::read_fields(*entries, {"hostname", "ssh_port", "ssh_user", "authentication"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      if (key == "hostname") return fields::into(hostname, value, form, fields::text);
                                      if (key == "ssh_port") return fields::into(ssh_port, value, form, read_u16);
                                      if (key == "ssh_user") return fields::into(ssh_user, value, form, fields::text);
                                      return fields::into(authentication, value, form, read_authentication);
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!hostname) return std::unexpected(yaml::missing_field("hostname", node));
    if (!ssh_port) return std::unexpected(yaml::missing_field("ssh_port", node));
    if (!ssh_user) return std::unexpected(yaml::missing_field("ssh_user", node));
    if (!authentication) return std::unexpected(yaml::missing_field("authentication", node));
    return NodeCredentials{std::move(*hostname), static_cast<std::uint16_t>(*ssh_port), std::move(*ssh_user),
                           std::move(*authentication)};
}

ReadResult<ClusterCredentials> read_cluster_credentials(const Node& node, const ReadForm& form) {
    auto entries = yaml::record_entries(node, "struct ClusterCredentials", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto read_nodes = [](const Node& value, const ReadForm& f) {
        return fields::read_list(value, f, read_node_credentials);
    };
    std::optional<std::vector<NodeCredentials>> control_plane, workers;
    auto read = yaml::read_fields(*entries, {"control_plane_nodes", "worker_nodes"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      if (key == "control_plane_nodes")
                                          return fields::into(control_plane, value, form, read_nodes);
                                      return fields::into(workers, value, form, read_nodes);
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!control_plane) return std::unexpected(yaml::missing_field("control_plane_nodes", node));
    if (!workers) return std::unexpected(yaml::missing_field("worker_nodes", node));
    return ClusterCredentials{std::move(*control_plane), std::move(*workers)};
}

ReadResult<PreflightResults> read_preflight_results(const Node& node, const ReadForm& form) {
    auto entries = yaml::record_entries(node, "struct PreflightResults", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<bool> all_critical_passed, all_passed;
    std::optional<std::vector<CheckResult>> checks;
    std::optional<std::uint64_t> passed_count, failed_count, critical_failures, warnings;
    auto read_checks = [](const Node& value, const ReadForm& f) {
        return fields::read_list(value, f, read_check_result);
    };
    auto read = yaml::read_fields(*entries,
                                  {"all_critical_passed", "all_passed", "checks", "passed_count", "failed_count",
                                   "critical_failures", "warnings"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      if (key == "all_critical_passed")
                                          return fields::into(all_critical_passed, value, form, fields::boolean);
                                      if (key == "all_passed")
                                          return fields::into(all_passed, value, form, fields::boolean);
                                      if (key == "checks") return fields::into(checks, value, form, read_checks);
                                      if (key == "passed_count")
                                          return fields::into(passed_count, value, form, read_u64);
                                      if (key == "failed_count")
                                          return fields::into(failed_count, value, form, read_u64);
                                      if (key == "critical_failures")
                                          return fields::into(critical_failures, value, form, read_u64);
                                      return fields::into(warnings, value, form, read_u64);
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!all_critical_passed) return std::unexpected(yaml::missing_field("all_critical_passed", node));
    if (!all_passed) return std::unexpected(yaml::missing_field("all_passed", node));
    if (!checks) return std::unexpected(yaml::missing_field("checks", node));
    if (!passed_count) return std::unexpected(yaml::missing_field("passed_count", node));
    if (!failed_count) return std::unexpected(yaml::missing_field("failed_count", node));
    if (!critical_failures) return std::unexpected(yaml::missing_field("critical_failures", node));
    if (!warnings) return std::unexpected(yaml::missing_field("warnings", node));
    return PreflightResults{*all_critical_passed, *all_passed,        std::move(*checks), *passed_count,
                            *failed_count,        *critical_failures, *warnings};
}

std::string to_debug(const NodeAuthentication& authentication) {
    if (const auto* key = std::get_if<PrivateKey>(&authentication))
        return "PrivateKey(" + base::debug_quote(key->path) + ")";
    return "Password(" + std::string(base::SecretText::marker) + ")";
}

std::string to_debug(const NodeCredentials& node) {
    return fmt::format("NodeCredentials {{ hostname: {}, ssh_port: {}, ssh_user: {}, authentication: {} }}",
                       base::debug_quote(node.hostname), node.ssh_port, base::debug_quote(node.ssh_user),
                       to_debug(node.authentication));
}

}  // namespace installer_commons::engine::store

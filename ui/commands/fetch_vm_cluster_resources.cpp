/*
 * Probes a set of machines over SSH for their resources and answers with the result as JSON text.
 * The argument passes through read_params, which turns either accepted form into five pointers,
 * and then through read_fields, which checks them in order and builds the engine's parameters. The
 * first problem found ends the reading, and its text becomes the rejection. Only a complete set of
 * parameters reaches the probe, and no installer lock is taken here.
 */
#include <fmt/core.h>

#include <array>

#include "commons/engine/commands/vm_cluster_resources.h"
#include "commons/engine/store/state_dir.h"
#include "ui/command_args.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {
namespace {

namespace base = installer_commons::base;
using installer_commons::engine::commands::FetchVmClusterResourcesParams;
using nlohmann::json;
template <typename T>
using Read = std::expected<T, std::string>;

// The order matters: read_fields picks values by index and the array form is positional, so index
// 3 is the password in both forms. Moving a name here means changing read_fields with it.
constexpr std::array<std::string_view, 5> param_keys = {"vm_nodes", "ssh_user", "ssh_private_key_path",
                                                        "ssh_private_key_password", "ssh_port"};

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// {"hostname": "10.0.0.5"} or ["10.0.0.5"]; other keys are ignored.
Read<std::string> read_vm_input(const json& value) {
    if (value.is_object()) {
        auto hostname = value.find("hostname");
        if (hostname == value.end()) return std::unexpected(missing_field("hostname"));
        return read_string(*hostname);
    }
    if (value.is_array()) {
        if (value.size() != 1) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct VmInput with 1 element", value.size()));
        }
        return read_string(value[0]);
    }
    return std::unexpected(invalid_type(value, "struct VmInput"));
}

// A string, or null for none; a number is refused like any other type.
Read<std::optional<std::string>> read_optional_string(const json& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// The five fields in their order, each null when the object form leaves it out.
Read<FetchVmClusterResourcesParams> read_fields(const std::array<const json*, 5>& fields) {
    // A default json is null, so an omitted password or port reads exactly like an explicit null.
    static const json absent;
    auto field = [&](std::size_t i) -> const json& { return fields[i] ? *fields[i] : absent; };
    // Only the first three keys are required. Their presence is checked before any value is read,
    // so an object without ssh_user is told so even when its vm_nodes has the wrong type.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!fields[i]) return std::unexpected(missing_field(param_keys[i]));
    }
    FetchVmClusterResourcesParams params;
    if (!field(0).is_array()) return std::unexpected(invalid_type(field(0), "a sequence"));
    for (const auto& node : field(0)) {
        auto hostname = read_vm_input(node);
        if (!hostname) return std::unexpected(std::move(hostname.error()));
        params.hostnames.push_back(std::move(*hostname));
    }
    auto user = read_string(field(1));
    if (!user) return std::unexpected(std::move(user.error()));
    params.ssh_user = std::move(*user);
    auto key_path = read_string(field(2));
    if (!key_path) return std::unexpected(std::move(key_path.error()));
    params.private_key_path = std::move(*key_path);
    auto password = read_optional_string(field(3));
    if (!password) return std::unexpected(std::move(password.error()));
    // The outer dereference opens the expected, the inner one the optional. With null the
    // passphrase is left as constructed.
    if (*password) params.passphrase = base::SecretText::take(std::move(**password));
    auto port_text = read_optional_string(field(4));
    if (!port_text) return std::unexpected(std::move(port_text.error()));
    auto port = installer_commons::engine::commands::ssh_port_from_text(*port_text);
    if (!port) return std::unexpected(std::move(port.error()));
    params.ssh_port = *port;
    return params;
}

// The object of named fields, or the same five values as an array.
Read<FetchVmClusterResourcesParams> read_params(const json& value) {
    std::array<const json*, 5> fields{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto member = value.find(std::string(param_keys[i]));
            // These pointers refer into the caller's document, so they are good only while it
            // lives; read_fields runs within that time.
            if (member != value.end()) fields[i] = &*member;
        }
    } else if (value.is_array()) {
        // The array form cannot leave a field out: four values are refused even if only the port
        // is lacking, and null has to hold its place.
        if (value.size() != fields.size()) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct FetchVmClusterResourcesParams with 5 elements", value.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
    } else {
        return std::unexpected(invalid_type(value, "struct FetchVmClusterResourcesParams"));
    }
    return read_fields(fields);
}

}  // namespace

void fetch_vm_cluster_resources(shell::CommandCall& call) {
    namespace engine = installer_commons::engine;
    auto params = command_arg<FetchVmClusterResourcesParams>(call, "params", read_params);
    if (!params) return reject_argument(call, params.error());
    // Machines probed here are the machines the installation logs in to: their
    // host keys are trusted on first contact and verified in the same file.
    installer_commons::remote::probe::ProbeSettings settings{
        installer_commons::remote::ssh::HostKeyPolicy::in_state_dir(
            engine::store::default_state_dir(program_environment(*call.app)))};
    auto answer = engine::commands::fetch_vm_cluster_resources(*params, settings);
    // A rejection concerns the whole request, such as a key file that cannot be read. A machine
    // that cannot be reached is an error entry inside the resolved answer instead.
    if (!answer) return call.reply.reject_text(answer.error().chained_text());
    call.reply.resolve_json_text(std::move(*answer));
}

}  // namespace installer_ui_lib::commands

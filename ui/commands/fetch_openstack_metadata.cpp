/*
 * Reads the credentials argument, fetches the cloud's networks, tenants and flavors with it, and
 * answers them as one JSON object, or rejects with the error that ended the attempt.
 */
#include "commons/engine/openstack/openstack_metadata.h"
#include "ui/command_args.h"
#include "ui/commands/commands.h"
#include "ui/shell/app_handle.h"

namespace installer_ui_lib::commands {

namespace openstack = installer_commons::engine::openstack;

void fetch_openstack_metadata(shell::CommandCall& call) {
    auto credentials =
        command_arg<openstack::OpenStackCredentials>(call, "credentials", openstack::read_openstack_credentials);
    // A malformed argument is rejected before any request is sent, with wording that names the
    // argument and the command.
    if (!credentials) return reject_argument(call, credentials.error());
    // Only a test build manages a connection of its own (its stand-in cloud's
    // authority and shorter limits).
    const auto* connection = call.app->state<openstack::CloudConnection>();
    // Without a managed connection the default-built one applies. The call's stop token goes along
    // so that a stopped call can end a transfer.
    auto metadata = openstack::fetch_openstack_metadata(
        *credentials, connection ? *connection : openstack::CloudConnection{}, call.stop);
    if (!metadata) return call.reply.reject_text(metadata.error());
    // Invalid UTF-8 in the answer is replaced with U+FFFD, because dump would otherwise throw on
    // it.
    call.reply.resolve_json_text(
        openstack::to_json(*metadata).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace installer_ui_lib::commands

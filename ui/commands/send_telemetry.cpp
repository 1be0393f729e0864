/*
 * Takes a telemetry event from the page, completes it with what the installer knows and hands it
 * to a sink. The event name, the configuration and the opt-in flag are checked in that order, and
 * the first fault rejects the call before the installer lock is asked for. With the lock held, the
 * collected facts are copied out together with those of the configuration. The lock is then
 * released, the event is sent, and the page is answered null.
 */
#include <fmt/core.h>

#include <array>

#include "commons/base/debug_format.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/telemetry/telemetry_report.h"
#include "commons/platform/yaml/record_reader.h"
#include "ui/command_args.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"
#include "ui/shell/app_handle.h"

namespace installer_ui_lib::commands {
namespace {

namespace engine = installer_commons::engine;
namespace telemetry = installer_commons::engine::telemetry;

// Serves only the error text. What is accepted is decided by installer_state_named, so the two
// must be kept in step.
constexpr std::array<std::string_view, 3> state_names = {"complete", "failed", "canceled"};

std::expected<telemetry::InstallerState, std::string> state_named(std::string_view name) {
    if (auto state = telemetry::installer_state_named(name)) return *state;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}",
                                       installer_commons::base::sanitize_for_message(name),
                                       installer_commons::platform::yaml::one_of(state_names)));
}

// "complete", "failed" or "canceled", also as an object whose one member has
// that name and the value null ({"failed": null}).
std::expected<telemetry::InstallerState, std::string> read_installer_state(const nlohmann::json& value) {
    if (value.is_string()) return state_named(value.get_ref<const std::string&>());
    if (!value.is_object()) return std::unexpected(invalid_type(value, "enum InstallerState"));
    // An empty object is refused here as well, which is what makes begin() valid below.
    if (value.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    auto state = state_named(value.begin().key());
    if (!state) return state;
    if (!value.begin().value().is_null()) return std::unexpected(invalid_type(value.begin().value(), "unit"));
    return state;
}

}  // namespace

void send_telemetry(shell::CommandCall& call) {
    auto state = command_arg<telemetry::InstallerState>(call, "event", read_installer_state);
    if (!state) return reject_argument(call, state.error());
    auto config_value = command_arg_json(call, "config");
    if (!config_value) return reject_argument(call, config_value.error());
    auto enabled = command_arg_bool(call, "telemetryEnabled");
    if (!enabled) return reject_argument(call, enabled.error());
    auto config = installer_commons::config::Config::deserialize_json(*config_value, program_environment(*call.app));
    if (!config) return call.reply.reject_text("Invalid config payload: " + config.error().text());

    with_installer_lock(std::move(call), [state = *state, config = std::move(*config), enabled = *enabled](
                                             engine::SharedInstaller::Access installer, shell::CommandCall& locked) {
        // The access goes with the copy: the delivery holds up no other holder.
        telemetry::TelemetryEvent event = [held = std::move(installer), &config, &locked] {
            // The closure that owns `held` is a temporary and ends with this statement, and the
            // lock ends with it. Using `installer` directly would keep the lock until after the
            // delivery.
            return telemetry::take_telemetry_event(*held->telemetry(), config, [&locked] {
                return engine::catalog::load_bundle_catalog(program_environment(*locked.app));
            });
        }();
        // A destination managed by the application takes precedence over the built-in one; the
        // tests use this to receive the events themselves.
        const auto* destination = locked.app->state<telemetry::TelemetryDestination>();
        auto sink = telemetry::make_telemetry_sink(
            enabled, destination ? *destination : telemetry::built_in_telemetry_destination());
        // The answer waits for send to return, but does not depend on how the delivery went.
        sink->send(state, std::move(event));
        locked.reply.resolve(nullptr);
    });
}

}  // namespace installer_ui_lib::commands

/*
 * Turns the command-line options into environment settings, builds the installer from that
 * environment and hands it to the application. app_setup drives the sequence: apply_command_line
 * has to come first, because the installer, the state directory and the chosen catalog file are
 * all worked out from the same environment. When the installer cannot be built, init_failure_text
 * joins the error to advice for its cause, and that text becomes the error app_setup returns.
 */
#include "ui/app_setup.h"

#include <fmt/core.h>

#include <string>
#include <variant>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/config/registry_credentials.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/store/state_dir.h"

namespace installer_ui_lib {
namespace base = installer_commons::base;
namespace config = installer_commons::config;
namespace engine = installer_commons::engine;
namespace log = installer_commons::base::log;

namespace {

constexpr std::string_view setup_log_target = "installer_ui_lib";
// A catalog's path is a few tens of bytes; past this it is cut, so that the
// dialog still shows what to do.
constexpr std::size_t max_catalog_path_bytes = 400;

// Null stands both for an option that is absent and for one held as another type. The pointer
// refers into values, so it must not outlive that map.
const std::string* text_value(const shell::CommandLineValues& values, const char* name) {
    auto it = values.find(name);
    return it == values.end() ? nullptr : std::get_if<std::string>(&it->second);
}

}  // namespace

// Writes each text option into environment under the variable its readers look up: --harbor-host h
// becomes set_option(harbor_host_variable, "h"). ignore-update has no variable and travels only in
// the returned settings. Without a parsed command line, environment stays untouched and the
// settings keep their defaults.
UpdateCheckSettings apply_command_line(const shell::CommandLineMatches& command_line, base::Environment& environment) {
    UpdateCheckSettings settings;
    if (!command_line) return settings;
    const auto& values = *command_line;
    if (auto it = values.find("ignore-update"); it != values.end())
        if (const bool* flag = std::get_if<bool>(&it->second)) settings.ignore_update = *flag;
    const std::pair<const char*, const char*> options[] = {
        {"bundle", engine::catalog::bundle_environment_variable},
        {"harbor-host", config::harbor_host_variable},
        {"harbor-username", config::harbor_username_variable},
        {"harbor-password", config::harbor_password_variable},
    };
    // An option given as an empty string is still set, since only a null pointer skips it; for the
    // registry username and password, empty means anonymous.
    for (const auto& [name, variable] : options)
        if (const std::string* text = text_value(values, name)) environment.set_option(variable, *text);
    return settings;
}

// Gives the whole error chain, a blank line, then the advice. catalog_file matters only for a
// catalog failure: when it is set the advice names that file, otherwise just the places where one
// can be given.
std::string init_failure_text(const engine::InitFailure& failure, std::string_view state_dir,
                              const std::optional<std::string>& catalog_file) {
    std::string advice;
    switch (failure.cause) {
        case engine::InitFailure::Cause::stored_run:
            advice = fmt::format(
                "The saved state of an earlier installation in '{}' cannot be read. Repair or remove meta.yaml there "
                "(and config.yaml, when the message names it), then start the installer again.",
                state_dir);
            break;
        case engine::InitFailure::Cause::catalog:
            advice = catalog_file
                         ? fmt::format(
                               "The module catalog '{}' cannot be loaded. Fix that file, given with the bundle "
                               "option (-b) or in INSTALLER_BUNDLE, or leave both unset to use the built-in "
                               "catalog, then start the installer again.",
                               base::sanitize_for_message(engine::store::display_path(*catalog_file),
                                                          max_catalog_path_bytes))
                         : "The module catalog cannot be loaded. Fix the catalog file given with the bundle option "
                           "(-b) or in INSTALLER_BUNDLE, or leave both unset to use the built-in catalog, then start "
                           "the installer again.";
            break;
    }
    return fmt::format("{}\n\n{}", failure.error.chained_text(), advice);
}

base::Status app_setup(shell::AppHandle& app, base::Environment& environment) {
    UpdateCheckSettings settings = apply_command_line(app.command_line(), environment);
    app.manage(settings);
    // Readers outside the installer's context (the catalog for the page,
    // the state directory for a check) see the options too.
    app.manage(environment);

    auto installer = engine::init_installer(environment);
    if (!installer) {
        // The log entry is limited to 2000, while the returned text below carries the error chain
        // uncut.
        log::error(setup_log_target, "Shouldn't fail to build installer, default config is set: {}",
                   base::sanitize_for_message(installer.error().error.chained_text(), 2000));
        const std::string state_dir = engine::store::default_state_dir(environment);
        return base::fail(init_failure_text(installer.error(), engine::store::display_path(state_dir),
                                            engine::catalog::chosen_catalog_file(environment)));
    }
    // Reached only on success: after a failure the settings and environment are already managed,
    // but no ManagedInstaller is.
    app.manage(ManagedInstaller{std::make_shared<engine::SharedInstaller>(std::move(*installer))});
    return {};
}

}  // namespace installer_ui_lib

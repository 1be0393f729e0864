/*
 * Turns the wizard's JSON into a request and runs it on the shared installer, or plays it with
 * timed events when the mock flag is set. The JSON is parsed before the installer is locked, and
 * the lock is then held until the run ends. Both kinds of run first put the new configuration and
 * progress sink into the installer's context and announce the pending steps from it. Then the real
 * run hands over to the installer, while the mock run walks the same list of steps with the clock.
 */
#include "commons/engine/install_command.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commons/base/environment.h"
#include "commons/base/utf8.h"
#include "commons/config/config.h"
#include "commons/engine/cluster/cluster_connection.h"

namespace installer_commons::engine {

namespace {

constexpr const char* mock_fail_variable = "INSTALLER_MOCK_FAIL";

// Only a real boolean true counts: a form that sends the text "true" gets a
// real installation.
bool filled_with_mock_data(const nlohmann::json& config) {
    if (!config.is_object()) return false;
    auto flag = config.find("autoFilledWithMockData");
    return flag != config.end() && flag->is_boolean() && flag->get<bool>();
}

// The steps of every selected executor that completed earlier (even one that
// would no longer apply, since the run loop reports it completed) or that
// has something to do, in tree order.
std::vector<StepInfo> pending_steps(const Installer& installer) {
    const Context& context = installer.context();
    std::vector<StepInfo> pending;
    for (const auto& executor : installer.executors()) {
        const std::string id = executor->id();
        auto step = config::install_step_from_name(id);
        // An executor whose id is no known install step is left out, as is one the configuration
        // does not select.
        if (!step || !context.config.install_steps.contains(*step)) continue;
        if (!context.completed_steps_hashes.contains(id) && !executor->is_applicable(context)) continue;
        auto steps = executor->steps(context);
        pending.insert(pending.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    }
    return pending;
}

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> mock_failure_trigger(const base::Environment& environment) {
    auto value = environment.variable(mock_fail_variable);
    if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
    return std::string(*value);
}

// A step's weight in seconds, played back 30 times faster, but long enough
// to be seen and short enough not to bore.
std::chrono::milliseconds mock_step_time(std::uint64_t weight) {
    // The inner cap keeps a huge weight from overflowing the product. Weight 10 gives 300 and is
    // raised to 500, 100 gives 3000, and 1000 gives 30000 and is cut to 4000.
    const std::uint64_t ms = std::clamp<std::uint64_t>(std::min<std::uint64_t>(weight, 1'000'000) * 30, 500, 4000);
    return std::chrono::milliseconds(ms);
}

std::expected<void, std::string> mock_run(const std::vector<StepInfo>& pending, ProgressSink& progress,
                                          const base::Environment& environment, base::Clock& clock,
                                          std::stop_token stop) {
    const std::optional<std::string> trigger = mock_failure_trigger(environment);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const StepInfo& step = pending[i];
        emit_progress(progress, step.id, step.title, ProgressStatus::started);
        clock.sleep_for(mock_step_time(step.weight), stop);
        // The trigger is compared as text with the id and with the zero-based position in the
        // pending list: "1" fails the second step, "01" is no position. The check follows the
        // sleep, so the step is seen as started before it fails.
        if (trigger && (*trigger == step.id || *trigger == std::to_string(i))) {
            emit_progress(progress, step.id, step.title, ProgressStatus::failed, "Mock failure for UI testing",
                          fmt::format("Triggered by {}.", mock_fail_variable));
            return std::unexpected(fmt::format("Mock install failed at step {}", step.id));
        }
        emit_progress(progress, step.id, step.title, ProgressStatus::completed);
    }
    return {};
}

}  // namespace

std::expected<InstallRequest, std::string> read_install_request(const nlohmann::json& value,
                                                                const base::Environment& environment) {
    auto config = config::Config::deserialize_json(value, environment);
    if (!config) return std::unexpected("Failed to parse config: " + config.error().text());
    return InstallRequest{std::move(*config), filled_with_mock_data(value)};
}

std::expected<void, std::string> run_install(InstallRequest request, Installer& installer, InstallServices& services,
                                             std::stop_token stop) {
    Context& context = installer.context();
    context.use_config(std::move(request.config));
    context.progress = std::make_shared<FrontendProgressSink>(services.events);

    // A mock run skips the forecast, so it asks no cluster for its charts.
    if (!request.mock) bundle::forecast_charts(context, *installer.store(), services.charts, services.forecast_limit);

    const std::vector<StepInfo> pending = pending_steps(installer);
    // Announces the whole list before any step starts; only these events carry the weights.
    for (const StepInfo& step : pending)
        emit_progress(*context.progress, step.id, step.title, ProgressStatus::pending, std::nullopt, std::nullopt,
                      step.weight);

    if (request.mock) return mock_run(pending, *context.progress, context.environment, services.clock, stop);
    // The result is kept rather than returned at once, so that the connection is reset after a
    // failed run as well.
    auto run = installer.run(stop);
    // The run's connection goes with the run: its temporary kubeconfig holds
    // credentials, and the next run checks the files afresh.
    context.cluster_connection->reset();
    if (!run) return std::unexpected("Failed to install: " + to_string(run.error()));
    return {};
}

std::expected<void, std::string> install(const nlohmann::json& value, const base::Environment& environment,
                                         InstallServices& services, std::stop_token stop) {
    auto request = read_install_request(value, environment);
    if (!request) return std::unexpected(std::move(request.error()));
    // Access keeps the lock until this function returns; run_install relies on it being held.
    SharedInstaller::Access installer = services.installer.lock();
    return run_install(std::move(*request), *installer, services, std::move(stop));
}

}  // namespace installer_commons::engine

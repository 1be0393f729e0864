#pragma once
// The front end's `install` command, engine side: reads the wizard's
// configuration, swaps it into the shared installer, announces the steps that
// will run and then runs them, or plays a timed imitation of them when the
// wizard was filled with mock data.

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/clock.h"
#include "commons/base/environment.h"
#include "commons/config/config.h"
#include "commons/engine/bundle/chart_forecast.h"
#include "commons/engine/core/frontend_progress_sink.h"
#include "commons/engine/shared_installer.h"

namespace installer_commons::engine {

// What the command works with, handed in by the dispatcher (tests hand in
// fakes for the events, helm and the clock).
struct InstallServices {
    SharedInstaller& installer;
    // Where the run's "install-progress" events go.
    std::shared_ptr<EventEmitter> events;
    bundle::DeployedChartSource& charts;
    // Paces the mock run.
    base::Clock& clock;
    std::chrono::milliseconds forecast_limit = bundle::forecast_time_limit;
};

// The command's argument, read before anything is locked.
struct InstallRequest {
    config::Config config;
    // The wizard was filled with mock data: the run is only played.
    bool mock = false;
};

// The request read over the program's environment record, or "Failed to
// parse config: …".
std::expected<InstallRequest, std::string> read_install_request(const nlohmann::json& config,
                                                                const base::Environment& environment);

// The run on the installer whose lock the caller holds: nothing on success,
// otherwise "Failed to install: …" or "Mock install failed at step …".
std::expected<void, std::string> run_install(InstallRequest request, Installer& installer, InstallServices& services,
                                             std::stop_token stop = {});

// Both in one: nothing on success; otherwise the answer's text: "Failed to
// parse config: …" (nothing locked, nothing emitted), "Failed to install: …"
// or "Mock install failed at step …". Holds the installer's lock from the
// swap to the end of the run, so a second call waits for the first.
std::expected<void, std::string> install(const nlohmann::json& config, const base::Environment& environment,
                                         InstallServices& services, std::stop_token stop = {});

}  // namespace installer_commons::engine

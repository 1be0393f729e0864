/*
 * Runs the engine's installation inside the test process and hands back the event payloads it
 * sent. A caller first enters a world, which puts the world's variables into the process, and then
 * runs that world's request: the installer is built from those variables, and a recording emitter
 * gathers the payloads.
 */
#include "ui/testing/engine_install_run.h"

#include <gtest/gtest.h>

#include "commons/base/clock.h"
#include "commons/engine/bundle/helm_chart_source.h"
#include "commons/engine/install_command.h"
#include "commons/engine/installer_builder.h"

namespace installer_ui_lib::testing {
namespace {

namespace base = installer_commons::base;
namespace engine = installer_commons::engine;

// Keeps payloads in the order they are emitted and drops the event names.
class RecordingEmitter final : public engine::EventEmitter {
public:
    // The view is copied into a string, so the record does not depend on the sender's buffer.
    base::Status emit(std::string_view, std::string_view payload) override {
        payloads.emplace_back(payload);
        return {};
    }
    std::vector<std::string> payloads;
};

}  // namespace

std::unique_ptr<installer_tests::InstallWorld> entered_install_world() {
    auto world = installer_tests::InstallWorld::start(2);
    EXPECT_TRUE(world.has_value()) << world.error().chained_text();
    if (!world) return nullptr;
    (*world)->enter();
    return std::move(*world);
}

std::vector<std::string> engine_install_payloads(const installer_tests::InstallWorld& world) {
    // The world's variables are the process's.
    const base::Environment environment = base::Environment::read_process();
    auto built = engine::init_installer(environment);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().error.chained_text());
    // Without an installer there is nothing to run, so the list is empty.
    if (!built) return {};
    engine::SharedInstaller installer(std::move(*built));
    // Shared with the services, and read here once the run is over.
    auto events = std::make_shared<RecordingEmitter>();
    engine::bundle::HelmChartSource charts;
    engine::InstallServices services{installer, events, charts, base::real_clock()};
    auto answer = engine::install(world.request(), environment, services);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // A failed run still returns what it had sent up to then.
    return events->payloads;
}

}  // namespace installer_ui_lib::testing

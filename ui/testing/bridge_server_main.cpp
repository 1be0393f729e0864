// The back end behind the test bridge: the application's command dispatcher
// and setup, plus the test commands, serving the embedded front end over HTTP
// on a loopback port. Prints "BRIDGE_URL <address>" once it listens; stops
// on SIGTERM or SIGINT. For browser tests only.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "commons/base/environment.h"
#include "commons/base/log.h"
#include "commons/engine/telemetry/datalake_sink.h"
#include "commons/engine/updates/update_check.h"
#include "ui/app_context.h"
#include "ui/app_setup.h"
#include "ui/command_dispatcher.h"
#include "ui/state_dir_check.h"
#include "ui/testing/bridge_server.h"
#include "ui/testing/test_commands.h"

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The certificate authority in the PEM file the variable names, if any.
std::optional<std::string> authority_from(const char* variable) {
    auto path = environment(variable);
    if (!path) return std::nullopt;
    std::ifstream file(*path);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) std::fprintf(stderr, "%s: cannot read %s\n", variable, path->c_str());
    return text.str();
}

// Browser tests point the update check and telemetry at stand-in servers of
// their own: only this test program reads these variables; the shipped
// program always uses the addresses it was built with. Without them this
// program still never reaches out: both services then sit on a loopback port
// that nothing may listen on (below 1024), so every attempt is refused at once.
//   INSTALLER_TEST_UPDATE_LOCATION, INSTALLER_TEST_UPDATE_CA_FILE, INSTALLER_TEST_RELEASE_TAG
//   INSTALLER_TEST_DATALAKE_ENDPOINT, INSTALLER_TEST_DATALAKE_CA_FILE
constexpr const char* unreachable_origin = "https://127.0.0.1:1";

void manage_stand_in_services(installer_ui_lib::shell::AppHandle& app) {
    namespace engine = installer_commons::engine;
    auto source = engine::updates::built_in_update_source();
    source.location =
        environment("INSTALLER_TEST_UPDATE_LOCATION").value_or(std::string(unreachable_origin) + "/installer");
    source.own_version = environment("INSTALLER_TEST_RELEASE_TAG").value_or(source.own_version);
    source.certificate_authority_pem = authority_from("INSTALLER_TEST_UPDATE_CA_FILE");
    app.manage(std::move(source));
    app.manage(engine::telemetry::TelemetryDestination{
        .endpoint = environment("INSTALLER_TEST_DATALAKE_ENDPOINT").value_or(unreachable_origin),
        .certificate_authority_pem = authority_from("INSTALLER_TEST_DATALAKE_CA_FILE")});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace installer_ui_lib;
    namespace log = installer_commons::base::log;
    installer_commons::base::Environment environment = installer_commons::base::Environment::read_process();
    log::init_from_env(environment);

    // Signals are taken by one thread that stops the server. The death of
    // the test that started it (killed by its time limit) comes as a SIGTERM.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    // The program's start-up checks, with their texts on standard error in
    // place of the dialog.
    if (auto checked = check_state_dir(environment); !checked) {
        std::fprintf(stderr, "Cannot start: %s\n", to_string(checked.error()).c_str());
        return 1;
    }

    auto context = build_app_context();
    testing::RecordingUrlOpener opener;
    testing::ScriptedDialogs dialogs;
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    testing::BridgeServer server(
        context.assets,
        [&opener](shell::CommandCall& call) {
            return testing::test_commands(call, opener) || command_dispatcher(call);
        },
        dialogs, opener, shell::parse_command_line(context.options, arguments));

    manage_stand_in_services(server.app());
    if (auto ready = app_setup(server.app(), environment); !ready) {
        std::fprintf(stderr, "%s\n\n%s\n", std::string(start_error_title).c_str(), ready.error().message().c_str());
        return 1;
    }
    int port = server.bind_loopback();
    if (port < 0) {
        std::fprintf(stderr, "cannot bind a loopback port\n");
        return 1;
    }
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.stop();
    });
    stopper.detach();
    std::printf("BRIDGE_URL http://127.0.0.1:%d/?bridge-token=%s\n", port, server.token().c_str());
    std::fflush(stdout);
    server.listen();
    testing::join_test_workers();
    return 0;
}

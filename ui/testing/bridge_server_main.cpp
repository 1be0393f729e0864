// The back end behind the test bridge: the application's command dispatcher
// and setup, plus the test commands, serving the embedded front end over HTTP
// on a loopback port. Prints "BRIDGE_URL <address>" once it listens; stops
// on SIGTERM or SIGINT. For browser tests only.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "commons/base/log.h"
#include "ui/app_context.h"
#include "ui/app_setup.h"
#include "ui/command_dispatcher.h"
#include "ui/state_dir_check.h"
#include "ui/testing/bridge_server.h"
#include "ui/testing/test_commands.h"

int main(int argc, char** argv) {
    using namespace installer_ui_lib;
    namespace log = installer_commons::base::log;
    log::init_from_env();

    // Signals are taken by one thread that stops the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The program's start-up checks, with their texts on standard error in
    // place of the dialog.
    if (auto checked = check_state_dir(); !checked) {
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

    if (auto ready = app_setup(server.app()); !ready) {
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

// An install world (tests/support/install_world.h) and a stand-in data lake
// for the browser tests that walk the wizard to a finished installation.
//
// Usage: install_world [--modules N] [--control-plane N] [--workers N]
// Once everything listens, one JSON line goes to standard output:
// {"environment": {...} (what the installer runs with, the data lake's
// variables included), "removed_environment": [...], "user", "port",
// "private_key", "control_plane": [...], "workers": [...], "module_ids":
// [...]}. Then it takes one command a line on standard input and answers
// each with one line:
//   fault NAME on|off   switches a fault (node_probe, playbook,
//                       remote_kubeconfig, helm_deploy); answers "ok"
//   telemetry           the bodies posted to the data lake so far, as a JSON
//                       array
// It stops, ending what an installer of the world left running, when
// standard input closes or on SIGTERM, SIGINT or SIGHUP.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/install_world.h"
#include "tests/support/test_files.h"
#include "tests/tools/install_world_datalake.h"
#include "tests/tools/stop_signals.h"

namespace {

using installer_tests::InstallFault;
using nlohmann::json;

// A command line longer than this is no command of ours.
constexpr std::size_t max_command_length = 4096;

std::optional<InstallFault> fault_named(std::string_view name) {
    static const std::map<std::string_view, InstallFault> faults = {
        {"node_probe", InstallFault::node_probe},
        {"playbook", InstallFault::playbook},
        {"remote_kubeconfig", InstallFault::remote_kubeconfig},
        {"helm_deploy", InstallFault::helm_deploy},
    };
    auto found = faults.find(name);
    return found == faults.end() ? std::nullopt : std::optional(found->second);
}

std::string answer(installer_tests::InstallWorld& world, const installer_tests::InstallWorldDataLake& datalake,
                   const std::string& line) {
    std::istringstream words(line);
    std::string verb, name, state;
    words >> verb >> name >> state;
    if (verb == "telemetry") {
        json bodies = json::array();
        for (const auto& body : datalake.bodies()) {
            auto parsed = json::parse(body, nullptr, false);
            bodies.push_back(parsed.is_discarded() ? json(body) : parsed);
        }
        return bodies.dump();
    }
    if (verb == "fault") {
        auto fault = fault_named(name);
        if (!fault || (state != "on" && state != "off")) return "error: fault NAME on|off";
        world.set_fault(*fault, state == "on");
        return "ok";
    }
    return "error: unknown command";
}

int option(int argc, char** argv, std::string_view name, int fallback) {
    for (int index = 1; index + 1 < argc; ++index)
        if (argv[index] == name) return std::atoi(argv[index + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int signals = installer_tests::take_stop_signals_as_events();

    const int modules = option(argc, argv, "--modules", 2);
    const installer_tests::InstallWorldMachines machines{.control_plane = option(argc, argv, "--control-plane", 3),
                                                         .workers = option(argc, argv, "--workers", 2)};
    if (modules < 1 || modules > 50) {
        std::cerr << "usage: install_world [--modules 1..50] [--control-plane N] [--workers N]\n";
        return 2;
    }
    auto world = installer_tests::InstallWorld::start(modules, machines);
    if (!world) {
        std::cerr << "The install world did not start: " << world.error().chained_text() << '\n';
        return 1;
    }
    auto datalake = installer_tests::InstallWorldDataLake::start();
    if (!datalake) {
        std::cerr << "The data lake did not start: " << datalake.error().chained_text() << '\n';
        return 1;
    }
    const auto ca_file = (*world)->work_folder() / "datalake-ca.pem";
    installer_tests::write_file(ca_file, datalake->ca_pem());

    json environment = json::object();
    for (const auto& [name, value] : (*world)->environment()) environment[name] = value;
    environment["INSTALLER_TEST_DATALAKE_ENDPOINT"] = datalake->url();
    environment["INSTALLER_TEST_DATALAKE_CA_FILE"] = ca_file.string();
    json control_plane = json::array(), workers = json::array();
    for (std::size_t index = 0; index < (*world)->node_count(); ++index) {
        const auto address = (*world)->node(index).address();
        (static_cast<int>(index) < machines.control_plane ? control_plane : workers).push_back(address);
    }
    const json ready = {{"environment", environment},
                        {"removed_environment", installer_tests::InstallWorld::removed_environment()},
                        {"user", (*world)->node(0).user()},
                        {"port", (*world)->node(0).port()},
                        {"private_key", (*world)->private_key().string()},
                        {"control_plane", control_plane},
                        {"workers", workers},
                        {"module_ids", (*world)->module_ids()}};
    std::cout << ready.dump() << std::endl;

    std::string pending;
    pollfd watched[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                         {.fd = signals, .events = POLLIN, .revents = 0}};
    char buffer[1024];
    for (;;) {
        if (poll(watched, 2, -1) < 0) continue;
        if (watched[1].revents != 0) break;
        if (watched[0].revents == 0) continue;
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::cout << answer(**world, *datalake, pending.substr(0, end)) << std::endl;
            pending.erase(0, end + 1);
        }
        if (pending.size() > max_command_length) break;
    }
    return 0;
}

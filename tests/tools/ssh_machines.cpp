// Loopback machines for the browser tests of the wizard's machine checks:
// throwaway SSH servers on .2, .3, … of a block of loopback addresses the
// tool holds (tests/support/loopback_leases.h) that all listen on one port
// (the wizard probes every machine on the same port), a key they let in, and
// one more address of the block on that port where nothing listens: no other
// test, of this run or another, has a server there.
//
// Usage: ssh_machines COUNT [--port-80 SECONDS]. Once all servers listen,
// one JSON line goes to standard output: {"port", "user", "private_key",
// "addresses": [...], "closed_address"}. The servers stop and the key is
// removed when standard input closes (the test ends or dies) or the tool is
// told to stop (SIGTERM, SIGINT, SIGHUP).
//
// With --port-80 the machines may also serve an HTTP-01 token on port 80
// (root only): the tool holds the port-80 lease for listener loops of that
// lifetime, and on stopping waits for a loop started last to end.

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/base/files.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/port80_lease.h"
#include "tests/support/sshd_fixture.h"
#include "tests/tools/stop_signals.h"

namespace {

using installer_tests::SshdFixture;

// Addresses .2 … .(1 + count) of the block and the one after them.
constexpr int max_machines = 20;
// Another program may take the shared port between the probe for it and the
// servers' start: try a few ports.
constexpr int port_attempts = 5;

std::string machine_address(const installer_tests::LoopbackNetwork& network, int index) {
    return network.address(2 + index);
}

std::vector<SshdFixture> start_machines(const installer_tests::LoopbackNetwork& network, int count,
                                        const std::string& public_line, std::string& failure) {
    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        const std::uint16_t port = installer_tests::unused_port(machine_address(network, 0));
        std::vector<SshdFixture> machines;
        for (int index = 0; index < count; ++index) {
            installer_tests::SshdOptions options;
            options.address = machine_address(network, index);
            options.port = port;
            options.authorized_keys = {public_line};
            auto started = SshdFixture::start(std::move(options));
            if (!started) {
                failure = started.error().chained_text();
                break;
            }
            machines.push_back(std::move(*started));
        }
        if (static_cast<int>(machines.size()) == count) return machines;
    }
    return {};
}

}  // namespace

// Waits for the end of standard input or a stop signal.
void wait_for_release(int signals) {
    pollfd watched[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                         {.fd = signals, .events = POLLIN, .revents = 0}};
    char buffer[256];
    for (;;) {
        if (poll(watched, 2, -1) < 0) continue;
        if (watched[1].revents != 0) return;
        if (watched[0].revents != 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
    }
}

int main(int argc, char** argv) {
    const int signals = installer_tests::take_stop_signals_as_events();

    const int count = argc == 2 || argc == 4 ? std::atoi(argv[1]) : 0;
    const int port_80_seconds = argc == 4 && std::string_view(argv[2]) == "--port-80" ? std::atoi(argv[3]) : 0;
    if (count < 1 || count > max_machines || (argc == 4 && port_80_seconds < 1)) {
        std::cerr << "usage: ssh_machines COUNT [--port-80 SECONDS] (COUNT 1 to " << max_machines << ")\n";
        return 2;
    }
    // Taken before the servers start and given up after they stopped (it
    // is destroyed last).
    std::optional<installer_tests::Port80Lease> lease;
    if (port_80_seconds > 0) lease.emplace(std::chrono::seconds(port_80_seconds));
    auto folder = installer_commons::base::TempDir::create("ssh-machines-");
    if (!folder) {
        std::cerr << folder.error().chained_text() << '\n';
        return 1;
    }
    auto key = installer_tests::make_test_key(folder->path(), "operator", "ed25519",
                                              installer_tests::TestKeyForm::openssh, std::nullopt);
    if (!key) {
        std::cerr << key.error().chained_text() << '\n';
        return 1;
    }
    // Held until the servers are gone (declared before them).
    auto network = installer_tests::LoopbackNetwork::take("ssh-machines");
    if (!network) {
        std::cerr << network.error().chained_text() << '\n';
        return 1;
    }
    std::string failure;
    auto machines = start_machines(*network, count, key->public_line, failure);
    if (machines.empty()) {
        std::cerr << "The SSH servers did not start: " << failure << '\n';
        return 1;
    }
    nlohmann::json addresses = nlohmann::json::array();
    for (const auto& machine : machines) addresses.push_back(machine.address());
    const nlohmann::json ready = {{"port", machines.front().port()},
                                  {"user", machines.front().user()},
                                  {"private_key", key->private_key.string()},
                                  {"addresses", addresses},
                                  {"closed_address", machine_address(*network, count)}};
    std::cout << ready.dump() << std::endl;

    wait_for_release(signals);
    machines.clear();
    // A listener loop started by the last check may still serve: the lease
    // is given up only after it has ended.
    if (lease) std::this_thread::sleep_for(std::chrono::seconds(port_80_seconds + 1));
    return 0;
}

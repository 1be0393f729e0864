// A machine of the cluster for the browser tests: the throwaway sshd on a
// loopback address, logging in with a fresh ed25519 key made for it.
//
//   sshd_node --key-folder DIR [--address 127.0.0.x] [--port-80 SECONDS]
//
// Prints one JSON line {"address", "port", "user", "private_key"} once the
// server listens, then runs until its standard input closes (the test ends,
// or dies) and stops the server. With --port-80 it also holds the port-80
// lease for a listener loop of that lifetime, so the machine can serve an
// HTTP-01 token there; stopping then waits for such a loop to end.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/port80_lease.h"
#include "tests/support/sshd_fixture.h"

namespace {

int usage() {
    std::cerr << "usage: sshd_node --key-folder DIR [--address 127.0.0.x] [--port-80 SECONDS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path key_folder;
    installer_tests::SshdOptions options;
    std::optional<int> port_80_seconds;
    for (int at = 1; at < argc; ++at) {
        std::string_view option = argv[at];
        if (at + 1 >= argc) return usage();
        std::string value = argv[++at];
        if (option == "--key-folder") key_folder = value;
        else if (option == "--address") options.address = value;
        else if (option == "--port-80") port_80_seconds = std::stoi(value);
        else return usage();
    }
    if (key_folder.empty()) return usage();

    auto key = installer_tests::make_test_key(key_folder, "id_ed25519", "ed25519",
                                              installer_tests::TestKeyForm::openssh, std::nullopt);
    if (!key) {
        std::cerr << "sshd_node: " << key.error().chained_text() << "\n";
        return 1;
    }
    options.authorized_keys.push_back(key->public_line);
    std::optional<installer_tests::Port80Lease> lease;
    if (port_80_seconds) lease.emplace(std::chrono::seconds(*port_80_seconds));
    auto server = installer_tests::SshdFixture::start(std::move(options));
    if (!server) {
        std::cerr << "sshd_node: " << server.error().chained_text() << "\n";
        return 1;
    }
    nlohmann::json started = {{"address", server->address()},
                              {"port", server->port()},
                              {"user", server->user()},
                              {"private_key", key->private_key.string()}};
    std::cout << started.dump() << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
    }
    server->stop();
    // A listener loop started by the last check may still serve: the lease
    // is given up only after it has ended.
    if (port_80_seconds) std::this_thread::sleep_for(std::chrono::seconds(*port_80_seconds + 1));
    return 0;
}

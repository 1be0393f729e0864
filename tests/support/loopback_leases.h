#pragma once
// Loopback addresses and ports that no other process on the machine can take
// while a test holds them. Test programs run side by side, and so may two
// test runs of two checkouts: an address made from a test's name, or a port
// found free and then let go, is one that another run can take too.

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/base/owned_fd.h"

namespace installer_tests {

// A block of loopback addresses, 127.A.B.1 to 127.A.B.254, held for its
// servers alone: for a port that cannot be chosen freely (an API server on
// 6443, where a fetched kubeconfig points), or for machines that share one
// port with an address beside them where nothing listens.
//
// The hold is an abstract Unix socket named after the block: taking a block
// another process holds fails, so the search moves on to the next; the kernel
// lets go of it when the holder ends, however it ends; and, as the addresses,
// it belongs to the network namespace. The blocks lie above 127.209.255.0,
// clear of the addresses the tests name themselves (127.0.x.x).
class LoopbackNetwork {
public:
    // `seed` (a test's name) picks where the search starts: the same test in
    // two runs at once meets at that block, and the later one moves on.
    static installer_commons::base::Result<LoopbackNetwork> take(std::string_view seed);

    // "127.A.B.<host>", host 1 to 254.
    std::string address(int host) const;

private:
    LoopbackNetwork(installer_commons::base::OwnedFd hold, std::string prefix)
        : hold_(std::move(hold)), prefix_(std::move(prefix)) {}

    installer_commons::base::OwnedFd hold_;
    std::string prefix_;  // "127.A.B."
};

// A TCP port that refuses connections on every local address, IPv4 and IPv6,
// and that no other socket can take while this lives: bound on the wildcard
// address and never listened on. A port found free and let go can be taken by
// another program before the test connects, which then reaches it.
class ClosedPort {
public:
    static installer_commons::base::Result<ClosedPort> take();

    std::uint16_t port() const { return port_; }

private:
    ClosedPort(installer_commons::base::OwnedFd socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}

    installer_commons::base::OwnedFd socket_;
    std::uint16_t port_ = 0;
};

}  // namespace installer_tests

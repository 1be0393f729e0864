#include "tests/support/loopback_leases.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

namespace installer_tests {

namespace base = installer_commons::base;

namespace {

constexpr int first_block_octet = 210;
constexpr int blocks = (255 - first_block_octet) * 256;

// Binds an abstract Unix socket of that name; none when another process holds
// the name (errno says why).
base::OwnedFd hold_name(const std::string& name) {
    base::OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading NUL puts the name in the abstract namespace: no file, nothing
    // left behind.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
    return socket;
}

}  // namespace

base::Result<LoopbackNetwork> LoopbackNetwork::take(std::string_view seed) {
    const std::size_t start = std::hash<std::string_view>{}(seed) % blocks;
    for (std::size_t step = 0; step < blocks; ++step) {
        const std::size_t block = (start + step) % blocks;
        std::string prefix = fmt::format("127.{}.{}.", first_block_octet + block / 256, block % 256);
        base::OwnedFd hold = hold_name("installer-tests/loopback/" + prefix);
        if (hold) return LoopbackNetwork(std::move(hold), std::move(prefix));
        if (errno != EADDRINUSE)
            return base::fail(fmt::format("cannot hold a loopback block: {}", std::strerror(errno)));
    }
    return base::fail("every loopback block is held by another process");
}

std::string LoopbackNetwork::address(int host) const { return prefix_ + std::to_string(host); }

base::Result<ClosedPort> ClosedPort::take() {
    // IPv4 and IPv6 both, so that a name such as localhost, which may
    // resolve to either, is refused too; IPv4 alone where the system has no
    // IPv6.
    base::OwnedFd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (socket) {
        int off = 0;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto& any = reinterpret_cast<sockaddr_in6&>(address);
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        length = sizeof any;
    } else {
        socket = base::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto& any = reinterpret_cast<sockaddr_in&>(address);
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof any;
    }
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return base::fail(fmt::format("cannot hold a closed port: {}", std::strerror(errno)));
    const std::uint16_t port =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return ClosedPort(std::move(socket), port);
}

}  // namespace installer_tests

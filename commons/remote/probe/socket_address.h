#pragma once
// An IP address with a port: how the wizard names a machine to probe.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::remote::probe {

class SocketAddress {
public:
    // "192.0.2.7:22" or "[2001:db8::1]:2222"; none for anything else.
    static std::optional<SocketAddress> parse(std::string_view text);
    // An address in the dotted IPv4 or the IPv6 text form, and a port.
    static std::optional<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);

    bool is_ipv6() const { return ipv6_; }
    // The address in its standard text form, IPv6 without brackets.
    const std::string& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }

    // "192.0.2.7:22", or "[2001:db8::1]:22" for IPv6.
    std::string to_string() const;

    friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
        return a.ipv6_ == b.ipv6_ && a.bytes_ == b.bytes_ && a.port_ == b.port_;
    }
    friend std::strong_ordering operator<=>(const SocketAddress& a, const SocketAddress& b) {
        if (auto c = a.ipv6_ <=> b.ipv6_; c != 0) return c;
        if (auto c = a.bytes_.compare(b.bytes_); c != 0)
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.port_ <=> b.port_;
    }

private:
    SocketAddress() = default;
    bool ipv6_ = false;
    std::string bytes_;  // the address in network order, 4 or 16 bytes
    std::string ip_;
    std::uint16_t port_ = 0;
};

}  // namespace installer_commons::remote::probe

/*
 * Turns text into an IP address with a port and back again. The parser splits off the port and
 * passes the rest to from_ip, which keeps the address as network-order bytes and as printed text.
 * Bad input gives no object at all rather than a partly filled one.
 */
#include "commons/remote/probe/socket_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace installer_commons::remote::probe {

std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
    // A scope identifier (fe80::1%eth0) names an interface of this machine,
    // not of the target, and is not carried over.
    std::string text(ip.substr(0, ip.find('%')));
    SocketAddress address;
    address.port_ = port;
    char printed[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.bytes_.assign(reinterpret_cast<const char*>(&v4), sizeof v4);
        ::inet_ntop(AF_INET, &v4, printed, sizeof printed);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        address.ipv6_ = true;
        address.bytes_.assign(reinterpret_cast<const char*>(&v6), sizeof v6);
        ::inet_ntop(AF_INET6, &v6, printed, sizeof printed);
    } else {
        return std::nullopt;
    }
    // Printing the parsed bytes gives one spelling for each address: 2001:DB8:0::1 is kept as
    // 2001:db8::1.
    address.ip_ = printed;
    return address;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::string_view ip;
    std::string_view port_text;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        ip = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        if (ip.find(':') == std::string_view::npos) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        ip = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // Without brackets an IPv6 address is ambiguous: 2001:db8::1 would split into "2001:db8:"
        // and port 1.
        if (ip.find(':') != std::string_view::npos) return std::nullopt;
    }
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Comparing the end pointer refuses "22x", and a port above 65535 fails as out of range.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    return from_ip(ip, port);
}

std::string SocketAddress::to_string() const {
    if (ipv6_) return "[" + ip_ + "]:" + std::to_string(port_);
    return ip_ + ":" + std::to_string(port_);
}

}  // namespace installer_commons::remote::probe

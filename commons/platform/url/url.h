#pragma once
// Absolute URLs as the WHATWG URL standard parses and serialises them: the
// form in which chart locations are held, compared and written back. Only
// absolute URLs are parsed (no base URL); a relative reference fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::platform::url {

class Url {
public:
    // Parses text as an absolute URL. The error text describes the fault; it
    // is meant for logs, not for the operator.
    static std::expected<Url, std::string> parse(std::string_view text);

    // The serialised form ("https://charts.example.org/" for
    // "HTTPS://Charts.Example.org").
    const std::string& href() const { return href_; }
    const std::string& scheme() const { return scheme_; }
    // Host as serialised (domains in lower-case ASCII, IPv6 in brackets);
    // empty for URLs without a host.
    const std::string& host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    std::string href_;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
};

}  // namespace installer_commons::platform::url

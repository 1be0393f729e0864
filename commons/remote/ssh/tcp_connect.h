#pragma once
// Internal to the SSH area: name resolution and the TCP connection, both
// under the caller's deadline.

#include "commons/base/owned_fd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace installer_commons::remote::ssh::detail {

struct TcpFailure {
    enum class Reason { failed, deadline, stopped };
    Reason reason = Reason::failed;
    std::string message{};  // the system's reason for failed
};

// A connected socket (blocking mode off, close-on-exec), owned by the caller.
// The addresses of the host are tried in order until one accepts.
std::expected<base::OwnedFd, TcpFailure> open_tcp_connection(std::string_view host, std::uint16_t port,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             const std::stop_token& stop);

}  // namespace installer_commons::remote::ssh::detail

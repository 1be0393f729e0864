#pragma once
// Machines that misbehave on purpose, for the tests that prove the SSH client
// stays bounded in memory and time whatever a peer sends: a listener on a
// loopback address that plays one hostile part with every client that
// connects. Each connection is served on a thread of its own until the client
// goes or the peer is dropped.

#include "commons/base/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace installer_tests {

enum class HostileBehaviour {
    // Lines before the version line, without end (the protocol allows some).
    endless_lines_before_version,
    // A version line, then a disconnect message carrying `text`, before any
    // key exchange.
    disconnect_before_key_exchange,
    // A full key exchange, then silence towards authentication requests while
    // ignore messages arrive every `interval` (zero: as fast as they go).
    ignores_instead_of_login,
};

struct HostilePeerOptions {
    HostileBehaviour behaviour = HostileBehaviour::endless_lines_before_version;
    std::string text{};
    std::chrono::milliseconds interval{0};
    std::string address = "127.0.0.2";
};

class HostileSshPeer {
public:
    static installer_commons::base::Result<std::unique_ptr<HostileSshPeer>> start(HostilePeerOptions options);
    ~HostileSshPeer();
    HostileSshPeer(const HostileSshPeer&) = delete;
    HostileSshPeer& operator=(const HostileSshPeer&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;

    struct State;

private:
    explicit HostileSshPeer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The growth of this process's peak resident memory while it lives: the peak
// is reset when it is made, so earlier tests do not count.
class PeakMemoryGrowth {
public:
    PeakMemoryGrowth();
    // Bytes by which the peak rose above the resident size at the start.
    std::int64_t bytes() const;

private:
    std::int64_t start_resident_ = 0;
};

}  // namespace installer_tests

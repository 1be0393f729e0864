#pragma once
// Internal to the SSH area: the library session shared by a connection and
// the channels opened on it, and the waiting that drives it. The session runs
// in the library's non-blocking mode on the caller's thread; every wait here
// sleeps until the socket is ready, a deadline or the inactivity limit
// passes, or a stop request rings the session's wake-up descriptor.

#include "commons/base/owned_fd.h"

#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

namespace installer_commons::remote::ssh::detail {

using Clock = std::chrono::steady_clock;

struct Session {
    Session(ssh_session session, base::OwnedFd wake_fd, std::optional<std::chrono::nanoseconds> inactivity)
        : handle(session), wake(std::move(wake_fd)), inactivity_timeout(inactivity), last_activity(Clock::now()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Frees the session without a disconnect message; the TCP connection closes.
    ~Session() { ssh_free(handle); }

    // Something was sent or received: the inactivity limit starts again.
    void touch() { last_activity = Clock::now(); }

    ssh_session handle;
    // An eventfd that a stop request rings. Waits sleep on it and the socket
    // together rather than waking in short slices to look for a stop: fifty
    // connections waiting on slow machines would each wake ten times a second
    // for nothing.
    base::OwnedFd wake;
    std::optional<std::chrono::nanoseconds> inactivity_timeout;
    Clock::time_point last_activity;
    // Bytes one command may write to each of its output streams.
    std::size_t output_limit = SIZE_MAX;
};

enum class Wait {
    ready,     // the socket can be read or written: call the library again
    deadline,  // the caller's deadline passed
    idle,      // nothing arrived or left for the inactivity limit
    stopped,   // the caller asked to stop
    broken,    // the socket is gone
};

Wait wait_for_socket(Session& session, std::optional<Clock::time_point> deadline, const std::stop_token& stop);

// The session's wake-up descriptor, or an error text. Once rung it stays
// readable until drained, so a stop that comes between two waits is not lost.
std::expected<base::OwnedFd, std::string> open_wake_fd();

// Rings a wake-up descriptor.
struct RingOnStop {
    int fd;
    void operator()() const noexcept;
};
// While it lives, a stop request rings the descriptor (at once when the stop
// was requested before).
using WakeOnStop = std::stop_callback<RingOnStop>;

// Reads away the rings of an earlier stop: a stop token of a finished call
// may have rung after its wait ended.
void drain_wake(int fd);

// Repeats a non-blocking library request until it is answered, counting the
// request as activity. Returns the library's final code, or the wait outcome
// that ended it.
// Authentication requests answer SSH_AUTH_AGAIN where others answer SSH_AGAIN.
template <typename Request>
std::expected<int, Wait> drive(Session& session, std::optional<Clock::time_point> deadline, const std::stop_token& stop,
                               Request request, int again = SSH_AGAIN) {
    session.touch();
    for (;;) {
        int rc = request();
        if (rc != again) return rc;
        auto waited = wait_for_socket(session, deadline, stop);
        if (waited != Wait::ready) return std::unexpected(waited);
    }
}

}  // namespace installer_commons::remote::ssh::detail

#pragma once
// Internal to the SSH area: the library session shared by a connection and
// the channels opened on it, and the waiting that drives it. The session runs
// in the library's non-blocking mode on the caller's thread; every wait here
// polls its socket in short slices so that deadlines, the inactivity limit
// and stop requests are all noticed promptly.

#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>

namespace installer_commons::remote::ssh::detail {

using Clock = std::chrono::steady_clock;

struct Session {
    explicit Session(ssh_session session, std::optional<std::chrono::nanoseconds> inactivity)
        : handle(session), inactivity_timeout(inactivity), last_activity(Clock::now()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Frees the session without a disconnect message; the TCP connection closes.
    ~Session() { ssh_free(handle); }

    // Something was sent or received: the inactivity limit starts again.
    void touch() { last_activity = Clock::now(); }

    ssh_session handle;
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

/*
 * Runs one remote command on an established SSH session and gathers what it prints, all on the
 * caller's thread. start_command opens a channel and sends the request through drive, which
 * repeats a library call and sleeps in wait_for_socket between tries. collect_exec_output then
 * polls the library's event loop, whose callbacks fill the channel's ChannelMessages until a
 * close, a limit or a stop ends the loop. Both phases share the Session: its activity time carries
 * over from one to the other, and its wake-up descriptor lets a stop request end either sleep.
 */
#include "commons/remote/ssh/ssh_connection.h"

#include "commons/base/debug_format.h"
#include "commons/remote/ssh/libssh_support.h"
#include "commons/remote/ssh/session.h"

#include <fmt/core.h>
#include <libssh/callbacks.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace installer_commons::remote::ssh {

namespace detail {

std::expected<base::OwnedFd, std::string> open_wake_fd() {
    // The counter starts at zero, so the descriptor is not readable until the first ring.
    // EFD_NONBLOCK matters to drain_wake: without it, a read with nothing rung would hang the
    // caller.
    base::OwnedFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    return fd;
}

// Runs on the thread that requests the stop, or on the waiting thread itself when the stop came
// before the callback was registered. An eventfd takes writes of eight bytes, hence the 64-bit
// value.
void RingOnStop::operator()() const noexcept {
    std::uint64_t one = 1;
    // A full counter is still readable, which is all a ring has to achieve.
    if (::write(fd, &one, sizeof one) < 0) return;
}

void drain_wake(int fd) {
    // One read returns the whole counter and sets it back to zero, so three rings are cleared by a
    // single call.
    std::uint64_t rings = 0;
    if (::read(fd, &rings, sizeof rings) < 0) return;  // EAGAIN: nothing rang
}

namespace {

// Milliseconds for poll until `until`, at least 0 and at most what poll takes.
int poll_millis(Clock::time_point until, Clock::time_point now) {
    // Rounds up: with 0.4 ms left, rounding down would give 0 and the caller would spin until the
    // time came. A moment already past gives a negative count, which poll would take as "wait
    // forever", so it is raised to 0.
    auto millis = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(millis, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// The callback is registered before the first stop check, so a stop landing between that check and
// the poll leaves the descriptor readable and the poll returns at once. When several reasons hold
// together, a stop wins over the deadline and the deadline over the inactivity limit.
Wait wait_for_socket(Session& session, std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
    WakeOnStop ring_on_stop(stop, RingOnStop{session.wake.get()});
    for (;;) {
        if (stop.stop_requested()) return Wait::stopped;
        auto now = Clock::now();
        if (deadline && now >= *deadline) return Wait::deadline;
        if (session.inactivity_timeout && now - session.last_activity >= *session.inactivity_timeout) return Wait::idle;

        std::optional<Clock::time_point> wake = deadline;
        if (session.inactivity_timeout) {
            // The sleep ends at whichever limit comes first: with the last activity at 100 s, a
            // limit of 30 s and a deadline at 120 s, it ends at 120 s, not 130 s.
            auto idle_end =
                session.last_activity + std::chrono::duration_cast<Clock::duration>(*session.inactivity_timeout);
            wake = wake ? std::min(*wake, idle_end) : idle_end;
        }
        socket_t fd = ssh_get_fd(session.handle);
        if (fd == SSH_INVALID_SOCKET) return Wait::broken;
        pollfd entries[2] = {{fd, POLLIN, 0}, {session.wake.get(), POLLIN, 0}};
        // Writability is asked for only while the library has unsent bytes. An idle socket is
        // nearly always writable, so asking every time would end each poll at once and turn the
        // wait into a busy loop.
        if (ssh_get_poll_flags(session.handle) & SSH_WRITE_PENDING) entries[0].events |= POLLOUT;
        int rc = ::poll(entries, 2, wake ? poll_millis(*wake, now) : -1);
        if (rc < 0 && errno != EINTR) return Wait::broken;
        // A timeout or an interrupting signal decides nothing here; the checks at the top of the
        // loop find out which limit passed, if one did.
        if (rc <= 0) continue;
        // A ring alone does not end the wait: the next pass asks the token. If the socket is ready
        // too, ready is returned and the stop is found when the next wait begins.
        if (entries[1].revents != 0) drain_wake(session.wake.get());
        // Errors and hang-ups also set revents, so they count as ready and the next library call
        // discovers them.
        if (entries[0].revents != 0) {
            session.touch();
            return Wait::ready;
        }
    }
}

}  // namespace detail

namespace detail {

// Why a collection was given up before the channel closed.
enum class Overflow { none, standard_output, standard_error, memory };

// What the callbacks collect for one channel. The library keeps the address of `callbacks` and
// hands `userdata` back, so an instance must stay where it is for as long as its channel lives.
struct ChannelMessages {
    explicit ChannelMessages(std::size_t output_limit) : limit(output_limit) {}
    ExecOutput output;
    // Set by an exit status or an exit signal. Without it the collected output is reported as a
    // failure, even if the channel closed in order.
    bool finished = false;
    bool closed = false;
    std::size_t limit;
    Overflow overflow = Overflow::none;
    ssh_channel_callbacks_struct callbacks{};
};

namespace {

// Called from the library's C code, so nothing may leave it as an exception:
// a stream past its limit, or memory that cannot be had, ends the collection
// instead, and the data is taken (and dropped) so the library carries on.
int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
    auto* messages = static_cast<ChannelMessages*>(userdata);
    if (messages->overflow != Overflow::none) return static_cast<int>(len);
    auto& target = is_stderr ? messages->output.stderr_bytes : messages->output.stdout_bytes;
    // The subtraction cannot wrap, since a stream never grows past the limit, whereas adding len
    // to the size could. With a limit of 100 and 90 bytes held, 10 more fit and 11 set the
    // overflow; the chunk that does not fit is dropped whole.
    if (len > messages->limit - target.size()) {
        messages->overflow = is_stderr ? Overflow::standard_error : Overflow::standard_output;
        return static_cast<int>(len);
    }
    try {
        target.append(static_cast<const char*>(data), len);
    } catch (...) {
        messages->overflow = Overflow::memory;
    }
    return static_cast<int>(len);
}

void on_exit_status(ssh_session, ssh_channel, int exit_status, void* userdata) {
    auto* messages = static_cast<ChannelMessages*>(userdata);
    messages->output.exit_status = static_cast<std::uint32_t>(exit_status);
    messages->finished = true;
}

// Marks the command as ended but leaves exit_status untouched; the signal's name and message are
// not kept.
void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* userdata) {
    static_cast<ChannelMessages*>(userdata)->finished = true;
}

void on_close(ssh_session, ssh_channel, void* userdata) { static_cast<ChannelMessages*>(userdata)->closed = true; }

// The event loop calls this when the descriptor is readable. It has to be drained here, or every
// later poll would return at once; the stop itself is noticed by the loop in collect_exec_output.
int on_wake(socket_t fd, int, void*) {
    drain_wake(fd);
    return 0;
}

}  // namespace
}  // namespace detail

std::string connection_label(std::string_view user, std::string_view host, std::uint16_t port) {
    return fmt::format("{}@{}:{}", user, host, port);
}

// Takes ownership of the channel. The limit is read through the member session_, because the
// parameter has already been moved from; this relies on session_ being declared before messages_.
SessionChannel::SessionChannel(std::shared_ptr<detail::Session> session, ssh_channel_struct* channel)
    : session_(std::move(session)),
      channel_(channel),
      messages_(std::make_unique<detail::ChannelMessages>(session_->output_limit)) {
    auto& callbacks = messages_->callbacks;
    callbacks.userdata = messages_.get();
    callbacks.channel_data_function = detail::on_data;
    callbacks.channel_exit_status_function = detail::on_exit_status;
    callbacks.channel_exit_signal_function = detail::on_exit_signal;
    callbacks.channel_close_function = detail::on_close;
    // Fills in the structure's size field, which the library checks on registration, so it must
    // come before the next call.
    ssh_callbacks_init(&callbacks);
    ssh_add_channel_callbacks(channel_, &callbacks);
}

// Only the pointer to the messages moves, so the addresses registered with the library stay valid.
// The source's channel is nulled so that its destructor does not free it again.
SessionChannel::SessionChannel(SessionChannel&& other) noexcept
    : session_(std::move(other.session_)),
      channel_(std::exchange(other.channel_, nullptr)),
      messages_(std::move(other.messages_)) {}

SessionChannel& SessionChannel::operator=(SessionChannel&& other) noexcept {
    if (this != &other) {
        // The old channel must be freed before session_ is replaced, since that may drop the last
        // reference to the session the channel belongs to.
        release();
        session_ = std::move(other.session_);
        channel_ = std::exchange(other.channel_, nullptr);
        messages_ = std::move(other.messages_);
    }
    return *this;
}

SessionChannel::~SessionChannel() { release(); }

// The session is let go last, because freeing it would free its channels as well. Calling this on
// a moved-from or already released object does nothing.
void SessionChannel::release() {
    // The channel goes first: its callbacks point into the messages.
    if (channel_ != nullptr) ssh_channel_free(channel_);
    channel_ = nullptr;
    messages_.reset();
    session_.reset();
}

SshConnection::SshConnection(std::string user, std::string host, std::uint16_t port,
                             std::shared_ptr<detail::Session> session)
    : user_(std::move(user)), host_(std::move(host)), port_(port), session_(std::move(session)) {}
SshConnection::SshConnection(SshConnection&&) noexcept = default;
SshConnection& SshConnection::operator=(SshConnection&&) noexcept = default;
SshConnection::~SshConnection() = default;

namespace {

using detail::library_error;

std::string overflow_message(detail::Overflow overflow, std::size_t limit, std::string_view label) {
    if (overflow == detail::Overflow::memory) {
        return fmt::format("{}: out of memory while collecting the command's output", label);
    }
    return fmt::format("{}: the command's {} passed the limit of {} bytes", label,
                       overflow == detail::Overflow::standard_output ? "standard output" : "standard error", limit);
}

std::string idle_message(const detail::Session& session) {
    return fmt::format("the connection was idle for {}",
                       base::debug_duration(session.inactivity_timeout.value_or(std::chrono::nanoseconds::zero())));
}

// Names the reason drive gave up. start_command sets no deadline, so what reaches the default
// there is a broken socket, for which the library's own text is used.
std::string wait_failure(detail::Wait waited, const detail::Session& session, const std::string& label) {
    switch (waited) {
        case detail::Wait::idle: return idle_message(session);
        case detail::Wait::stopped: return label + ": cancelled";
        default: return library_error(session.handle);
    }
}

}  // namespace

std::expected<SessionChannel, SshError> SshConnection::start_command(std::string_view command, std::stop_token stop) {
    ssh_channel channel = ssh_channel_new(session_->handle);
    if (channel == nullptr) return std::unexpected(SshError::channel(library_error(session_->handle)));
    // Owns the channel from here, so each early return below frees it.
    SessionChannel owned(session_, channel);

    // With no deadline, only the answer, a stop, a lost socket or the session's inactivity limit
    // ends this wait.
    auto opened = detail::drive(*session_, std::nullopt, stop, [&] { return ssh_channel_open_session(channel); });
    if (!opened) return std::unexpected(SshError::channel(wait_failure(opened.error(), *session_, label())));
    if (*opened != SSH_OK) return std::unexpected(SshError::channel(library_error(session_->handle)));

    // The library wants a terminated string, which a view does not promise, and the text must last
    // through every repeat of the request.
    std::string command_text(command);
    auto started = detail::drive(*session_, std::nullopt, stop,
                                 [&] { return ssh_channel_request_exec(channel, command_text.c_str()); });
    if (!started) return std::unexpected(SshError::channel(wait_failure(started.error(), *session_, label())));
    if (*started != SSH_OK) return std::unexpected(SshError::channel(library_error(session_->handle)));
    return owned;
}

std::expected<ExecOutput, SshError> SshConnection::exec(std::string_view command, std::stop_token stop) {
    auto channel = start_command(command, stop);
    if (!channel) return std::unexpected(channel.error());
    return collect_exec_output(std::move(*channel), label(), stop);
}

// The channel is taken by value, so it is freed on every way out, after the locals that refer to
// its session and messages are gone.
std::expected<ExecOutput, SshError> collect_exec_output(SessionChannel channel, std::string_view label,
                                                        std::stop_token stop) {
    detail::Session& session = *channel.session_;
    ssh_channel handle = channel.channel_;
    detail::ChannelMessages& collection = *channel.messages_;

    // The library's event loop, not a channel read, drives the session here:
    // the channel calls stop handling packets once the end of file has
    // arrived, and the exit status and close usually come after it.
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session.handle);
    // A stop request rings the wake-up descriptor, which ends the poll.
    const int wake = session.wake.get();
    ssh_event_add_fd(event, wake, POLLIN, detail::on_wake, nullptr);
    detail::WakeOnStop ring_on_stop(stop, detail::RingOnStop{wake});
    bool stopped = false;
    for (;;) {
        // Tested before the stop, so a command whose channel has already closed still gives its
        // result when a stop arrives late.
        if (collection.closed || ssh_channel_is_closed(handle) || !ssh_is_connected(session.handle)) break;
        if (collection.overflow != detail::Overflow::none) break;
        if (stop.stop_requested()) {
            stopped = true;
            break;
        }
        int millis = -1;
        if (session.inactivity_timeout) {
            auto idle = detail::Clock::now() - session.last_activity;
            // An idle connection is given up, as a lost one is: the stream ends here.
            if (idle >= *session.inactivity_timeout) break;
            // With a limit of 30 s and 12.5 s already idle, the poll may sleep for 17500 ms.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*session.inactivity_timeout - idle).count();
            millis = static_cast<int>(std::clamp<long long>(left, 1, std::numeric_limits<int>::max()));
        }
        int rc = ssh_event_dopoll(event, millis);
        // Leaves the verdict to the checks after the loop: a command that has already reported its
        // status still succeeds.
        if (rc == SSH_ERROR) break;
        if (rc == SSH_OK) session.touch();
    }
    // The event only borrows the descriptor and the session, which may outlive this call, so both
    // are detached before it is freed.
    ssh_event_remove_fd(event, wake);
    ssh_event_remove_session(event, session.handle);
    ssh_event_free(event);

    if (stopped) return std::unexpected(SshError::channel(fmt::format("{}: cancelled", label)));
    if (collection.overflow != detail::Overflow::none) {
        return std::unexpected(SshError::channel(overflow_message(collection.overflow, collection.limit, label)));
    }
    if (!collection.finished) {
        return std::unexpected(
            SshError::channel(fmt::format("{}: connection closed before the command reported an exit status", label)));
    }
    return std::move(collection.output);
}

}  // namespace installer_commons::remote::ssh

#pragma once
// One established, authenticated SSH connection, and the channel on which a
// remote command runs. Every command gets a connection of its own; releasing
// a connection ends the session and closes the TCP connection without an
// explicit disconnect.

#include "commons/remote/ssh/exec_output.h"
#include "commons/remote/ssh/ssh_error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

struct ssh_channel_struct;

namespace installer_commons::remote::ssh {

namespace detail {
struct Session;
struct ChannelMessages;
}  // namespace detail

// "{user}@{host}:{port}", the name of a connection in messages and records.
std::string connection_label(std::string_view user, std::string_view host, std::uint16_t port);

// A session channel on which a command has been started. It keeps the SSH
// session alive after the connection that opened it has been released.
class SessionChannel {
public:
    SessionChannel(SessionChannel&& other) noexcept;
    SessionChannel& operator=(SessionChannel&& other) noexcept;
    SessionChannel(const SessionChannel&) = delete;
    SessionChannel& operator=(const SessionChannel&) = delete;
    ~SessionChannel();

private:
    friend class SshConnection;
    friend std::expected<ExecOutput, SshError> collect_exec_output(SessionChannel channel, std::string_view label,
                                                                   std::stop_token stop);
    SessionChannel(std::shared_ptr<detail::Session> session, ssh_channel_struct* channel);
    void release();

    std::shared_ptr<detail::Session> session_;
    ssh_channel_struct* channel_ = nullptr;
    // What the channel has delivered so far. Its callbacks are in place
    // before the command starts, so output that arrives together with the
    // reply to the exec request is not missed.
    std::unique_ptr<detail::ChannelMessages> messages_;
};

class SshConnection {
public:
    SshConnection(SshConnection&&) noexcept;
    SshConnection& operator=(SshConnection&&) noexcept;
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;
    ~SshConnection();

    const std::string& user() const { return user_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::string label() const { return connection_label(user_, host_, port_); }

    // Opens a session channel and sends the exec request for the command,
    // asking for a reply. Fails with Channel carrying the library's message.
    std::expected<SessionChannel, SshError> start_command(std::string_view command, std::stop_token stop = {});

    // start_command, then collect_exec_output under this connection's label.
    std::expected<ExecOutput, SshError> exec(std::string_view command, std::stop_token stop = {});

private:
    friend class SshManager;
    SshConnection(std::string user, std::string host, std::uint16_t port, std::shared_ptr<detail::Session> session);

    std::string user_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::shared_ptr<detail::Session> session_;
};

// Reads the channel's messages until the channel closes: data to stdout,
// extended data of type 1 to stderr, an exit status (the last one wins) or an
// exit signal ends the command, and output arriving after it still counts.
// A stream that ends (closed channel, lost or idle connection) before an exit
// status or signal fails with Channel "{label}: connection closed before the
// command reported an exit status". A stop request abandons the collection.
std::expected<ExecOutput, SshError> collect_exec_output(SessionChannel channel, std::string_view label,
                                                        std::stop_token stop = {});

}  // namespace installer_commons::remote::ssh

/*
 * Plays a misbehaving SSH server on a loopback port the kernel picks, and measures how far this
 * process's memory peak rises. start() binds the listener and launches an accepting thread, which
 * gives each client a thread of its own, where serve() runs the behaviour chosen in the options.
 * These threads share one State through a plain pointer, so the destructor ends the acceptor first
 * and the connections after it. The raw socket loops wait in short polls that look at the stop
 * token, so a stalled client does not hold up the shutdown.
 */
#include "tests/support/hostile_ssh_peer.h"

#include "commons/base/owned_fd.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stop_token>
#include <thread>
#include <vector>
#include "commons/base/mutex.h"

namespace installer_tests {

namespace base = installer_commons::base;
using base::fail;
using base::OwnedFd;

// Kept on the heap so that its address stays the same for the threads. The acceptor is declared
// last and is therefore destroyed first, before the list and mutex it uses.
struct HostileSshPeer::State {
    HostilePeerOptions options;
    OwnedFd listener;
    std::uint16_t port = 0;
    base::Mutex mutex;
    std::vector<std::jthread> connections INSTALLER_GUARDED_BY(mutex);
    std::jthread acceptor;
};

namespace {

// Waits until the descriptor is ready for `events`; false when asked to stop.
bool wait_ready(int fd, short events, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd entry{fd, events, 0};
        // The 50 ms limit bounds how long a stop request goes unnoticed; a timeout or an
        // interrupted poll goes round again.
        int ready = ::poll(&entry, 1, 50);
        // Also true after a hang-up or socket error, which poll reports unasked; the caller's send
        // or recv then finds out.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

bool send_all(int fd, std::string_view data, const std::stop_token& stop) {
    while (!data.empty()) {
        if (!wait_ready(fd, POLLOUT, stop)) return false;
        // Without MSG_NOSIGNAL a client that has gone would raise SIGPIPE and end the test
        // process; with it the send fails and the caller stops.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads and drops what the client sends until it closes or the peer stops.
void drain_until_closed(int fd, const std::stop_token& stop) {
    char buffer[4096];
    while (wait_ready(fd, POLLIN, stop)) {
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) return;
    }
}

// Appends the number with its most significant byte first, as SSH expects: 258 becomes the bytes
// 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// An unencrypted binary packet, as the protocol frames every message before
// the first key exchange.
std::string cleartext_packet(const std::string& payload) {
    // The five bytes before the payload, the payload and the padding must add up to a multiple of
    // 8, with at least 4 of padding. A 20-byte payload gets 8 - 25 % 8 = 7; one of 17 bytes would
    // get 2, so it is raised to 10, for 32 bytes in all.
    std::size_t padding = 8 - (5 + payload.size()) % 8;
    if (padding < 4) padding += 8;
    std::string packet;
    // The length leaves out its own four bytes but counts the padding-length byte.
    put_u32(packet, static_cast<std::uint32_t>(1 + payload.size() + padding));
    packet.push_back(static_cast<char>(padding));
    packet += payload;
    packet.append(padding, '\0');
    return packet;
}

// No line begins with "SSH-", so a client has to take each one for text allowed ahead of the
// version line. Ends when the client goes or a stop is requested.
void endless_lines(int fd, const std::stop_token& stop) {
    const std::string line = "this machine has not finished starting, please wait a little longer......\r\n";
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += line;
    while (send_all(fd, burst, stop)) {
    }
}

void disconnect_early(int fd, const std::string& text, const std::stop_token& stop) {
    std::string payload;
    payload.push_back(1);  // SSH_MSG_DISCONNECT
    put_u32(payload, 2);   // protocol error
    put_u32(payload, static_cast<std::uint32_t>(text.size()));
    payload += text;
    put_u32(payload, 0);  // no language tag
    if (!send_all(fd, "SSH-2.0-HostilePeer\r\n", stop)) return;
    // The message follows the client's identification line, as a server's
    // refusal does: sent together with our own line, the client may take both
    // in one read and see the packet only once the connection ends.
    std::string received;
    char byte = 0;
    // Single-byte reads leave anything after the client's line unread. After 256 bytes without a
    // newline the message is sent anyway.
    while (received.size() < 256 && !received.ends_with("\n") && wait_ready(fd, POLLIN, stop)) {
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0) return;
        if (n > 0) received.push_back(byte);
    }
    if (!send_all(fd, cleartext_packet(payload), stop)) return;
    // Closing at once with unread client data could reset the connection, and the client might
    // lose the message before reading it.
    drain_until_closed(fd, stop);
}

void ignores_instead_of_login(OwnedFd fd, std::chrono::milliseconds interval, const std::stop_token& stop) {
    ssh_key host_key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &host_key) != SSH_OK) return;
    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    auto release = [&] {
        ssh_free(session);
        ssh_bind_free(bind);
    };
    // The bind takes the key over and frees it with itself.
    if (bind == nullptr || ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK) {
        ssh_key_free(host_key);
        release();
        return;
    }
    // Without a session the descriptor stays with fd, which closes it; otherwise release() hands
    // it over to libssh.
    if (session == nullptr || ssh_bind_accept_fd(bind, session, fd.release()) != SSH_OK ||
        ssh_handle_key_exchange(session) != SSH_OK) {
        release();
        return;
    }
    // Small messages in bursts: what costs a client is the number of
    // messages, not their size.
    const int burst = interval.count() > 0 ? 1 : 256;
    while (!stop.stop_requested() && ssh_is_connected(session)) {
        bool sent = true;
        for (int i = 0; i < burst && sent; ++i) sent = ssh_send_ignore(session, "ignore me") == SSH_OK;
        // Only SSH_ERROR ends the loop here: a flush that runs out of its 1000 ms just goes back
        // to the stop check.
        if (!sent || ssh_blocking_flush(session, 1000) == SSH_ERROR) break;
        if (interval.count() > 0) std::this_thread::sleep_for(interval);
    }
    release();
}

// For the first two behaviours the descriptor stays owned here and closes when this returns; the
// third takes it over.
void serve(HostileSshPeer::State& state, OwnedFd fd, const std::stop_token& stop) {
    switch (state.options.behaviour) {
        case HostileBehaviour::endless_lines_before_version: endless_lines(fd.get(), stop); break;
        case HostileBehaviour::disconnect_before_key_exchange:
            disconnect_early(fd.get(), state.options.text, stop);
            break;
        case HostileBehaviour::ignores_instead_of_login:
            ignores_instead_of_login(std::move(fd), state.options.interval, stop);
            break;
    }
}

}  // namespace

base::Result<std::unique_ptr<HostileSshPeer>> HostileSshPeer::start(HostilePeerOptions options) {
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    state->listener = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->listener) return fail("cannot open the hostile peer's socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, state->options.address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state->listener.get(), 16) != 0) {
        return fail("cannot listen on " + state->options.address);
    }
    // The port was left at zero when binding, so the kernel chose a free one, and getsockname
    // tells which.
    socklen_t size = sizeof addr;
    ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    state->port = ntohs(addr.sin_port);
    // state is moved into the returned object later, but the State it points to stays put, so this
    // pointer remains good.
    State* shared = state.get();
    state->acceptor = std::jthread([shared](std::stop_token stop) {
        while (wait_ready(shared->listener.get(), POLLIN, stop)) {
            OwnedFd client(::accept4(shared->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            base::MutexLock guard(shared->mutex);
            // A finished connection's thread stays in the list until the peer is dropped.
            shared->connections.emplace_back([shared, fd = std::move(client)](std::stop_token connection_stop) mutable {
                serve(*shared, std::move(fd), connection_stop);
            });
        }
    });
    return std::unique_ptr<HostileSshPeer>(new HostileSshPeer(std::move(state)));
}

HostileSshPeer::HostileSshPeer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HostileSshPeer::~HostileSshPeer() {
    state_->acceptor.request_stop();
    // Joined before the lock is taken, as the acceptor may itself be waiting for the mutex, and
    // before the list is cleared, as it could otherwise still add a connection.
    state_->acceptor.join();
    base::MutexLock guard(state_->mutex);
    state_->connections.clear();  // each one stops and joins
}

const std::string& HostileSshPeer::address() const { return state_->options.address; }
std::uint16_t HostileSshPeer::port() const { return state_->port; }

namespace {
// stoll skips the blanks after the field name and stops at the unit, so "VmRSS:   2048 kB" gives
// 2048. Zero when no line matches.
std::int64_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
    }
    return 0;
}
}  // namespace

PeakMemoryGrowth::PeakMemoryGrowth() {
    // Writing 5 resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_resident_ = status_kib("VmRSS:") * 1024;
}

// VmHWM is the peak and both figures are in kilobytes: a start of 2048 kB and a peak of 3072 kB
// give 1048576 bytes.
std::int64_t PeakMemoryGrowth::bytes() const { return status_kib("VmHWM:") * 1024 - start_resident_; }

}  // namespace installer_tests

/*
 * Sends each client the start of a JSON answer and then one more byte per pause, never reaching
 * the announced length in practice. start() fills the shared State and hands the acceptor a
 * callback that runs serve() for each connection. serve() goes on until the client leaves, a send
 * fails or a stop is requested.
 */
#include "tests/support/trickling_api_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <stop_token>

#include "commons/base/owned_fd.h"
#include "tests/support/loopback_acceptor.h"

namespace installer_tests {

namespace base = installer_commons::base;

struct TricklingApiServer::State {
    // The address and pause are set before the acceptor starts and only read afterwards, so they
    // need no lock; the counter is changed by several connection threads and is therefore atomic.
    std::string address;
    std::chrono::milliseconds pause{};
    std::atomic<std::size_t> open{0};
    // Last: its connections' threads use the rest.
    std::unique_ptr<LoopbackAcceptor> acceptor;
};

namespace {

// The body it announces: far more than any trickle delivers in a test.
constexpr std::size_t announced_body_bytes = 16 * 1024 * 1024;

// True when the descriptor is ready for `events` within `wait`; false when it
// is not, or when the server stops.
bool ready_within(int fd, short events, std::chrono::milliseconds wait, const std::stop_token& stop) {
    // Waiting in slices of 20 ms lets a stop request be noticed soon even during a long wait. The
    // loop polls once before looking at the clock, so a wait of zero still checks the descriptor.
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, 20);
        // poll reports hang-ups and errors whatever events were asked for, so true can also mean
        // that the connection broke.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    } while (!stop.stop_requested() && std::chrono::steady_clock::now() < until);
    return false;
}

bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process. A short write is continued with the rest of the text.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A closed connection shows as readable with nothing to read.
bool client_left(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte = 0;
    // Peeking leaves unread bytes in place, and such bytes count as a client still present. A
    // reset connection gives -1 here, not 0, and is noticed when the next send fails.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void serve(TricklingApiServer::State& state, base::OwnedFd fd, const std::stop_token& stop) {
    ++state.open;
    // The request itself does not matter; its head is read and dropped.
    std::string request;
    char buffer[4096];
    // The search covers everything received so far, so an end of head split between two reads is
    // still found. Each wait for more lasts up to ten seconds.
    while (request.find("\r\n\r\n") == std::string::npos &&
           ready_within(fd.get(), POLLIN, std::chrono::seconds(10), stop)) {
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // The body stops inside an open string, so each later "3" keeps it a valid beginning of JSON.
    // At one byte every 250 ms, 16 MiB would take about 48 days.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced_body_bytes) +
        "\r\n\r\n{\"major\": \"1\", \"minor\": \"";
    if (send_text(fd.get(), head)) {
        while (!stop.stop_requested() && !client_left(fd.get())) {
            if (!send_text(fd.get(), "3")) break;
            // With no events asked for this is the pause between bytes, cut short by a stop or a
            // broken connection.
            ready_within(fd.get(), 0, state.pause, stop);
        }
    }
    --state.open;
}

}  // namespace

base::Result<std::unique_ptr<TricklingApiServer>> TricklingApiServer::start(std::chrono::milliseconds pause,
                                                                            std::string address) {
    auto state = std::make_unique<State>();
    state->address = std::move(address);
    state->pause = pause;
    // The State stays at this address when its unique_ptr moves into the server. A connection may
    // be served before the acceptor is stored below, so serve() must not use that member.
    State* shared = state.get();
    auto acceptor = LoopbackAcceptor::start(state->address, [shared](base::OwnedFd fd, const std::stop_token& stop) {
        serve(*shared, std::move(fd), stop);
    });
    if (!acceptor) return std::unexpected(std::move(acceptor.error()));
    state->acceptor = std::move(*acceptor);
    return std::unique_ptr<TricklingApiServer>(new TricklingApiServer(std::move(state)));
}

TricklingApiServer::TricklingApiServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete, as unique_ptr needs that to delete it.
TricklingApiServer::~TricklingApiServer() = default;

std::string TricklingApiServer::url() const {
    return "http://" + state_->address + ":" + std::to_string(state_->acceptor->port());
}

std::size_t TricklingApiServer::accepted() const { return state_->acceptor->accepted(); }
std::size_t TricklingApiServer::open() const { return state_->open; }

}  // namespace installer_tests

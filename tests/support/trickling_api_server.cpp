#include "tests/support/trickling_api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "commons/base/mutex.h"
#include "commons/base/owned_fd.h"

namespace installer_tests {

namespace base = installer_commons::base;

struct TricklingApiServer::State {
    std::string address;
    std::chrono::milliseconds pause{};
    base::OwnedFd listener;
    std::uint16_t port = 0;
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> open{0};
    base::Mutex mutex;
    std::vector<std::jthread> connections INSTALLER_GUARDED_BY(mutex);
    std::jthread acceptor;
};

namespace {

// The body it announces: far more than any trickle delivers in a test.
constexpr std::size_t announced_body_bytes = 16 * 1024 * 1024;

// True when the descriptor is ready for `events` within `wait`; false when it
// is not, or when the server stops.
bool ready_within(int fd, short events, std::chrono::milliseconds wait, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, 20);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    } while (!stop.stop_requested() && std::chrono::steady_clock::now() < until);
    return false;
}

bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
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
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void serve(TricklingApiServer::State& state, base::OwnedFd fd, const std::stop_token& stop) {
    ++state.open;
    // The request itself does not matter; its head is read and dropped.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos &&
           ready_within(fd.get(), POLLIN, std::chrono::seconds(10), stop)) {
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced_body_bytes) +
        "\r\n\r\n{\"major\": \"1\", \"minor\": \"";
    if (send_text(fd.get(), head)) {
        while (!stop.stop_requested() && !client_left(fd.get())) {
            if (!send_text(fd.get(), "3")) break;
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
    state->listener = base::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->listener) return base::fail("cannot open the trickling server's socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, state->address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state->listener.get(), 64) != 0) {
        return base::fail("cannot listen on " + state->address);
    }
    socklen_t size = sizeof addr;
    ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    state->port = ntohs(addr.sin_port);
    State* shared = state.get();
    state->acceptor = std::jthread([shared](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (!ready_within(shared->listener.get(), POLLIN, std::chrono::milliseconds(50), stop)) continue;
            base::OwnedFd client(::accept4(shared->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            ++shared->accepted;
            base::MutexLock guard(shared->mutex);
            shared->connections.emplace_back([shared, fd = std::move(client)](std::stop_token connection_stop) mutable {
                serve(*shared, std::move(fd), connection_stop);
            });
        }
    });
    return std::unique_ptr<TricklingApiServer>(new TricklingApiServer(std::move(state)));
}

TricklingApiServer::TricklingApiServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

TricklingApiServer::~TricklingApiServer() {
    state_->acceptor.request_stop();
    state_->acceptor.join();
    base::MutexLock guard(state_->mutex);
    state_->connections.clear();  // each one stops and joins
}

std::string TricklingApiServer::url() const { return "http://" + state_->address + ":" + std::to_string(state_->port); }

std::size_t TricklingApiServer::accepted() const { return state_->accepted; }
std::size_t TricklingApiServer::open() const { return state_->open; }

}  // namespace installer_tests

/*
 * Serves HTTP or HTTPS on loopback and follows every answer with a second reply that nobody asked
 * for, to show what a client does with it on a connection it keeps. LoopbackAcceptor passes each
 * connection to the callback set up in start, which wraps it in a Peer, does the TLS handshake if
 * there is one and runs serve until the client goes or the server stops. All connections share one
 * State, whose atomic counters the test reads while they run. The TLS context has to be complete
 * before the acceptor starts, since a client may connect at once.
 */
#include "tests/support/stray_reply_server.h"

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "commons/base/owned_fd.h"
#include "tests/support/loopback_acceptor.h"
#include "tests/support/test_certificates.h"

namespace installer_tests {

namespace base = installer_commons::base;

struct StrayReplyServer::State {
    StrayReplyOptions options;
    std::string ca_pem;
    // Null means plain HTTP. Both the connection callback and url() go by this, so it must not
    // change once the server has started.
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context{nullptr, &::SSL_CTX_free};
    std::atomic<std::size_t> strays{0};
    std::atomic<std::size_t> closed_by_client{0};
    // Last: its connections' threads use the rest.
    std::unique_ptr<LoopbackAcceptor> acceptor;
};

namespace {

// A request head larger than this is no request of the tests.
constexpr std::size_t max_request_head = 64 * 1024;

// Plain or TLS, the same reads and writes.
class Peer {
public:
    Peer(base::OwnedFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl, &::SSL_free) {}

    // True once something can be read; false when the server stops first.
    bool wait_readable(const std::stop_token& stop) const {
        // Decrypted bytes can wait inside OpenSSL while the socket itself is empty, and poll would
        // not report them. A record of 6000 bytes read into a 4096-byte buffer leaves 1904 there.
        if (ssl_ && ::SSL_pending(ssl_.get()) > 0) return true;
        while (!stop.stop_requested()) {
            pollfd entry{fd_.get(), POLLIN, 0};
            // The short timeout is what lets a stop request be noticed within about 20 ms. A
            // hang-up also counts as readable, and the read that follows then reports it.
            if (::poll(&entry, 1, 20) > 0) return true;
        }
        return false;
    }
    // Bytes read; zero or less when the client went.
    long read(char* buffer, std::size_t size) {
        if (ssl_) return ::SSL_read(ssl_.get(), buffer, static_cast<int>(size));
        return ::recv(fd_.get(), buffer, size, 0);
    }
    bool write(std::string_view text) {
        // One call may take only part of the text, so the rest is offered again. MSG_NOSIGNAL
        // makes a send to a client that has gone return an error rather than raise SIGPIPE, which
        // would end the test program.
        while (!text.empty()) {
            long n = ssl_ ? ::SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size()))
                          : ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    // Declared before ssl_ and so destroyed after it: the SSL object uses this descriptor without
    // owning it.
    base::OwnedFd fd_;
    std::unique_ptr<SSL, decltype(&::SSL_free)> ssl_;
};

// The length is the body's size in bytes. The 13 bytes of {"path":"/a"} give "Content-Length: 13"
// or, chunked, one chunk headed "d" in hexadecimal and then the empty chunk that ends the body.
std::string framed(std::string_view body, bool chunked) {
    if (chunked)
        return fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
            body.size(), body);
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                       body);
}

void serve(StrayReplyServer::State& state, Peer& peer, const std::stop_token& stop) {
    const StrayReplyOptions& options = state.options;
    // Framed by Content-Length even when the answers are chunked.
    const std::string stray = framed(R"({"path":"stray"})", false);
    char buffer[4096];
    while (!stop.stop_requested()) {
        // Starts empty for each request, so anything that came after the previous blank line is
        // dropped. This suits requests without a body, sent one at a time.
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!peer.wait_readable(stop)) return;
            long n = peer.read(buffer, sizeof buffer);
            // Besides a closed connection, this counts a read that hit the receive time limit and
            // a head that grew too large. A return because the server stops is not counted.
            if (n <= 0 || request.size() > max_request_head) {
                ++state.closed_by_client;
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // "GET /path HTTP/1.1"
        const std::size_t start = request.find(' ') + 1;
        // For "GET /a HTTP/1.1" the first space is at 3, so start is 4; the next space is at 6,
        // and the two characters between are "/a".
        const std::string path = request.substr(start, request.find(' ', start) - start);
        const std::string answer = framed(fmt::format(R"({{"path":"{}"}})", path), options.chunked);
        // In one write the stray follows directly on the answer and may reach the client in the
        // same read. Otherwise the pause gives the client time to finish with the answer first, so
        // the stray meets an idle connection.
        if (options.same_write) {
            if (!peer.write(answer + stray)) return;
        } else {
            if (!peer.write(answer)) return;
            std::this_thread::sleep_for(options.pause);
            if (!peer.write(stray)) return;
        }
        // Reached only when both writes succeeded. That means the bytes were handed over for
        // sending, not that the client read them.
        ++state.strays;
    }
}

base::Status make_tls_context(StrayReplyServer::State& state) {
    KeyPtr ca_key = new_key();
    CertPtr ca = make_certificate(ca_key.get(), "stray-authority", "", nullptr, nullptr, true, "");
    KeyPtr key = new_key();
    CertPtr cert =
        make_certificate(key.get(), "stray-server", "", ca.get(), ca_key.get(), false, "IP:127.0.0.1,DNS:localhost");
    state.ca_pem = pem_of(ca.get());
    state.context.reset(::SSL_CTX_new(::TLS_server_method()));
    if (!state.context || ::SSL_CTX_use_certificate(state.context.get(), cert.get()) != 1 ||
        ::SSL_CTX_use_PrivateKey(state.context.get(), key.get()) != 1)
        return base::fail("the stray-reply server could not set up TLS");
    return {};
}

}  // namespace

base::Result<std::unique_ptr<StrayReplyServer>> StrayReplyServer::start(StrayReplyOptions options) {
    auto state = std::make_unique<State>();
    state->options = options;
    if (options.tls) {
        if (auto made = make_tls_context(*state); !made) return std::unexpected(std::move(made.error()));
    }
    // The callback keeps this plain pointer. It stays valid when the unique_ptr moves into the
    // server, because the State itself does not move.
    State* shared = state.get();
    auto acceptor = LoopbackAcceptor::start("127.0.0.1", [shared](base::OwnedFd fd, const std::stop_token& stop) {
        // A client that stalls mid-record cannot hold the thread past the
        // test.
        timeval limit{5, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = nullptr;
        if (shared->context) {
            ssl = ::SSL_new(shared->context.get());
            if (!ssl) return;
            ::SSL_set_fd(ssl, fd.get());
        }
        // Built before the handshake so that a failed SSL_accept also frees the SSL object and
        // closes the descriptor. Moving fd does not change the number SSL_set_fd was given.
        Peer peer(std::move(fd), ssl);
        if (ssl && ::SSL_accept(ssl) != 1) return;
        serve(*shared, peer, stop);
    });
    if (!acceptor) return std::unexpected(std::move(acceptor.error()));
    state->acceptor = std::move(*acceptor);
    return std::unique_ptr<StrayReplyServer>(new StrayReplyServer(std::move(state)));
}

StrayReplyServer::StrayReplyServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is a complete type, as destroying the unique_ptr to it requires.
StrayReplyServer::~StrayReplyServer() = default;

std::string StrayReplyServer::url() const {
    return fmt::format("{}://127.0.0.1:{}", state_->context ? "https" : "http", state_->acceptor->port());
}

const std::string& StrayReplyServer::ca_pem() const { return state_->ca_pem; }
std::size_t StrayReplyServer::accepted() const { return state_->acceptor->accepted(); }
std::size_t StrayReplyServer::strays() const { return state_->strays; }
std::size_t StrayReplyServer::closed_by_client() const { return state_->closed_by_client; }

}  // namespace installer_tests

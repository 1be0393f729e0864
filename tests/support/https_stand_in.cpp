/*
 * Runs a TLS server inside the test process, with an authority and server certificate made at
 * start, and a plain listener that leaves its clients without an answer. Requests arrive on the
 * HTTP library's threads, where Impl::answer() records them, asks the test's handler for a reply
 * and sends it at once, after a delay or byte by byte. One mutex guards the recorded requests and
 * the stopping flag; stop() sets the flag and wakes waiting replies before it stops the server and
 * joins its thread. The handler runs outside the lock, so concurrent requests may enter it at the
 * same time.
 */
#include "tests/support/https_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commons/base/os_error.h"
#include "tests/support/test_certificates.h"

namespace installer_tests {

namespace base = installer_commons::base;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // Lengths are compared too, so "Content" does not match "Content-Type".
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string StandInRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return {};
}

bool StandInRequest::has_header(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& header) { return same_name(header.first, name); });
}

// The server's callbacks and thread reach this by raw pointer, so it has to outlive them; stop()
// joins the thread before it is destroyed.
struct HttpsStandIn::Impl {
    StandInHandler handler;
    KeyPtr ca_key{nullptr, &::EVP_PKEY_free};
    CertPtr ca_cert{nullptr, &::X509_free};
    KeyPtr server_key{nullptr, &::EVP_PKEY_free};
    CertPtr server_cert{nullptr, &::X509_free};
    std::string ca_pem;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping_changed;
    bool stopping = false;
    std::vector<StandInRequest> requests;

    void answer(const httplib::Request& request, httplib::Response& response) {
        StandInRequest recorded{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
        {
            std::lock_guard lock(mutex);
            requests.push_back(recorded);
        }
        // Called without the mutex, so a handler may itself call requests() without a deadlock.
        // The request it answers is already in that list.
        StandInReply reply = handler(recorded);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // The flag is tested before waiting and on each wake, so an earlier stop is not missed
            // and a spurious wake does not shorten the delay.
            stopping_changed.wait_for(lock, reply.delay, [this] { return stopping; });
        }
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (reply.trickle.count() == 0 || reply.body.empty()) {
            response.set_content(reply.body, reply.content_type);
            return;
        }
        // The library calls the provider again with the offset reached so far until the whole
        // length is out. At one byte a call, a 10-byte body with a 100 ms pause takes about a
        // second. The body is captured by value because reply is gone by then.
        response.set_content_provider(
            reply.body.size(), reply.content_type,
            [this, body = reply.body, pause = reply.trickle](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex);
                // False makes the library give up the response, so a stop ends it part way through
                // the body.
                if (stopping_changed.wait_for(lock, pause, [this] { return stopping; })) return false;
                // The write may wait for the client, and holding the mutex meanwhile would block
                // other requests and stop().
                lock.unlock();
                return sink.write(body.data() + offset, 1);
            });
    }
};

base::Result<std::unique_ptr<HttpsStandIn>> HttpsStandIn::start(StandInHandler handler, StandInOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->ca_key = new_key();
    impl->ca_cert = make_certificate(impl->ca_key.get(), "stand-in-authority", "", nullptr, nullptr, true, "");
    impl->server_key = new_key();
    // Signed with the authority's key, so the authority has to be made first; clients verify this
    // certificate through ca_pem().
    impl->server_cert = make_certificate(impl->server_key.get(), "stand-in-server", "", impl->ca_cert.get(),
                                         impl->ca_key.get(), false, options.alt_names);
    impl->ca_pem = pem_of(impl->ca_cert.get());
    Impl* raw = impl.get();
    impl->server = std::make_unique<httplib::SSLServer>([raw](SSL_CTX& context) {
        ::SSL_CTX_use_certificate(&context, raw->server_cert.get());
        ::SSL_CTX_use_PrivateKey(&context, raw->server_key.get());
        return true;
    });
    if (!impl->server->is_valid()) return base::fail("the stand-in HTTPS server could not set up TLS");
    // An idle connection is dropped after a second, so it does not occupy a server thread for
    // longer.
    impl->server->set_keep_alive_timeout(1);
    auto answer = [raw](const httplib::Request& request, httplib::Response& response) {
        raw->answer(request, response);
    };
    // The pattern matches any path, so telling targets apart is left to the handler.
    impl->server->Get(".*", answer);
    impl->server->Post(".*", answer);
    impl->server->Put(".*", answer);
    impl->server->Delete(".*", answer);
    // Binding apart from listening makes the port known before the thread starts.
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return base::fail("the stand-in HTTPS server could not listen on 127.0.0.1");
    impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // The library's stop() does nothing until its listen loop has begun, so a
    // stand-in stopped before then would wait forever for its thread to end.
    for (int waited = 0; !impl->server->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<HttpsStandIn>(new HttpsStandIn(std::move(impl)));
}

HttpsStandIn::HttpsStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsStandIn::~HttpsStandIn() { stop(); }

void HttpsStandIn::stop() {
    // Runs again from the destructor after a stop by hand; by then the thread is no longer
    // joinable.
    if (!impl_ || !impl_->server) return;
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex, so a reply that has just tested the flag cannot miss the wake-up
        // that follows.
        impl_->stopping = true;
    }
    impl_->stopping_changed.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpsStandIn::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

const std::string& HttpsStandIn::ca_pem() const { return impl_->ca_pem; }

std::vector<StandInRequest> HttpsStandIn::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy, as server threads may add requests while the test reads.
    return impl_->requests;
}

base::Result<SilentListener> SilentListener::start() {
    // Non-blocking, so that accept4 in take_connections() returns at once when no client is
    // waiting.
    base::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return base::fail("socket: " + base::os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return base::fail("bind: " + base::os_error_text(errno));
    if (::listen(socket.get(), 64) != 0) return base::fail("listen: " + base::os_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return base::fail("getsockname: " + base::os_error_text(errno));
    return SilentListener(std::move(socket), ntohs(address.sin_port));
}

std::string SilentListener::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::size_t SilentListener::take_connections() {
    std::size_t taken = 0;
    while (true) {
        // Closed at the end of each round, so a later call counts only clients that came since.
        base::OwnedFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) break;
        ++taken;
    }
    return taken;
}

}  // namespace installer_tests

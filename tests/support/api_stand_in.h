#pragma once
// An HTTPS server on loopback that behaves like a production API server
// where speed is concerned: HTTP/2 offered through ALPN (HTTP/1.1 for clients
// that do not ask for it, or for every client when HTTP/2 is switched off),
// TCP_NODELAY on every connection, and TLS session resumption that works,
// also with client certificates. Answers come from a handler; a latency added
// to each answer is waited out without holding up the other requests of the
// same connection, as a distant server's round trip would be.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/base/error.h"

namespace installer_tests {

struct ApiRequest {
    std::string method;
    std::string target;  // path with the query
    std::string content_type;
    std::string authorization;
    std::string body;
    // The common name of the client certificate the handshake verified;
    // empty without one.
    std::string verified_peer;
    // "h2" or "http/1.1".
    std::string protocol;
};

struct ApiReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    // No answer: the connection closes at once, without a TLS close_notify,
    // as when a server fails after it has done the work.
    bool hang_up = false;
};

struct ApiStandInOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    bool http2 = true;
    std::chrono::milliseconds latency{0};
    // Streams one HTTP/2 connection may have open at once; the same default
    // as the Go servers that API servers are.
    std::uint32_t max_concurrent_streams = 250;
};

// What the server has seen so far.
struct ApiStandInCounters {
    // TCP connections accepted, whether or not their handshake finished.
    std::size_t accepted = 0;
    // Finished TLS handshakes.
    std::size_t connections = 0;
    // Handshakes that resumed an earlier TLS session.
    std::size_t resumed = 0;
    std::size_t requests = 0;
    // The most requests that were waiting for their answer at one moment.
    std::size_t peak_in_flight = 0;
    // Times a request arrived while none was waiting for its answer: the
    // round trips a client's requests took, counted where the latency is
    // added, so however slowly a loaded machine runs client and server, a
    // burst sent at once counts once.
    std::size_t request_rounds = 0;
};

class ApiStandIn {
public:
    using Handler = std::function<ApiReply(const ApiRequest&)>;

    // `context` is the server's TLS configuration (certificate, key, client
    // verification); the stand-in takes it over and adds ALPN and the
    // session settings. The handler is called on a connection's thread, one
    // request at a time per connection.
    static installer_commons::base::Result<std::unique_ptr<ApiStandIn>> start(ApiStandInOptions options,
                                                                              SSL_CTX* context, Handler handler);
    ~ApiStandIn();
    ApiStandIn(const ApiStandIn&) = delete;
    ApiStandIn& operator=(const ApiStandIn&) = delete;

    std::uint16_t port() const;
    ApiStandInCounters counters() const;
    // Closes every connection with no request in progress the way a
    // server's idle timeout does (a TLS close_notify, then the socket; an
    // HTTP/2 connection says GOAWAY first) and waits until they are closed.
    // Answers how many it closed.
    std::size_t close_idle_connections();
    // Closes the listener and every connection; waits for their threads.
    void stop();

private:
    struct Impl;
    explicit ApiStandIn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace installer_tests

#pragma once
// A stand-in HTTPS server for tests of the installer's outside services: a
// loopback address, certificates made when it starts (an authority and a
// server certificate it signs), every request recorded, and the answers a
// test's handler gives. Beside it, a listener that never answers, for tests
// of time limits and of code that must not connect at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/owned_fd.h"

namespace installer_tests {

struct StandInRequest {
    std::string method;
    std::string target;  // as sent: path and query, undecoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of the header (names compared without regard to case);
    // empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct StandInReply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Waited before answering (cut short when the stand-in stops).
    std::chrono::milliseconds delay{0};
    // Not zero: the body, announced in full by its length, goes out a byte
    // at a time with this pause before each, so no inactivity limit trips.
    // The pauses end when the client goes or the stand-in stops.
    std::chrono::milliseconds trickle{0};
};

using StandInHandler = std::function<StandInReply(const StandInRequest&)>;

struct StandInOptions {
    // What the server certificate names.
    std::string alt_names = "IP:127.0.0.1,DNS:localhost";
};

class HttpsStandIn {
public:
    static installer_commons::base::Result<std::unique_ptr<HttpsStandIn>> start(StandInHandler handler,
                                                                                StandInOptions options = {});
    ~HttpsStandIn();
    HttpsStandIn(const HttpsStandIn&) = delete;
    HttpsStandIn& operator=(const HttpsStandIn&) = delete;

    // "https://127.0.0.1:<port>"
    std::string url() const;
    // The authority that signed the server certificate, which a client must
    // trust to connect.
    const std::string& ca_pem() const;
    std::vector<StandInRequest> requests() const;
    void stop();

private:
    struct Impl;
    explicit HttpsStandIn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A loopback TCP port that is listened on but never accepted from: the
// kernel completes a client's connection, and nothing ever answers it.
class SilentListener {
public:
    static installer_commons::base::Result<SilentListener> start();

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string url() const;
    // Connections made to it so far (accepted now, and closed).
    std::size_t take_connections();

private:
    SilentListener(installer_commons::base::OwnedFd socket, std::uint16_t port)
        : socket_(std::move(socket)), port_(port) {}
    installer_commons::base::OwnedFd socket_;
    std::uint16_t port_ = 0;
};

}  // namespace installer_tests

#pragma once
// One HTTPS request at a time, on the calling thread, within time limits
// and a stop that end the transfer. Only https addresses are ever contacted,
// and the server's certificate and name are always verified.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/platform/http/request_limits.h"

namespace installer_commons::platform::http {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url{};           // an absolute https URL
    std::vector<Header> headers{};
    // Sent as it is. Viewed, not copied, so that a body holding a secret
    // stays in the caller's wiping storage; keep it alive until send returns.
    std::string_view body{};
    // A stop request ends the transfer at once, whatever it is waiting for
    // (the name, the connection, the handshake, the next byte), with
    // `stopped_error`; and ends the reading of its reply the same way.
    std::stop_token stop{};
};

inline constexpr std::string_view stopped_error = "the request was stopped";

struct Response {
    long status = 0;
    // Of the final response (not of redirects or interim answers), in the
    // order received, names as the server spelt them.
    std::vector<Header> headers;
    std::string body;
    // Reading the body counts against what is left of the request's time
    // limit, and ends with the same error (parse_json_reply in body_text.h).
    RequestLimits limits{};

    // The value of the first header of that name, compared without regard to
    // ASCII case; none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
    // The body as text, by its byte-order mark or charset (body_text.h).
    std::string text() const;
};

struct ClientOptions {
    // Until the TCP connection and the TLS handshake are done.
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole exchange, from the start of connecting to the last byte of
    // the reply.
    std::chrono::milliseconds request_timeout{30'000};
    // A reply body larger than this ends the transfer with an error.
    std::size_t max_reply_bytes = 4 * 1024 * 1024;
    // Redirects are answers of their own unless this is set; then up to ten
    // are followed, to https addresses only.
    bool follow_redirects = false;
    // Trusted in place of the system's certificate store: the authority of a
    // test's stand-in server. Verification itself is never turned off.
    std::optional<std::string> certificate_authority_pem{};
};

// Headers of a reply beyond this (all lines together) end the transfer.
inline constexpr std::size_t max_reply_header_bytes = 256 * 1024;

class Client {
public:
    explicit Client(ClientOptions options = {});

    const ClientOptions& options() const { return options_; }

    // Sends the request and waits for the whole reply, whatever its status.
    // Fails, before anything is sent, on a URL that is not an absolute https
    // URL, a method other than GET or POST, and a header that would break
    // the request's framing; and on a missed time limit, name resolution, a
    // refused or broken connection, a certificate that does not verify, or a
    // reply over its bounds, or a stop. The message names the kind of
    // failure; libcurl's own text is its cause.
    base::Result<Response> send(const Request& request) const;

private:
    ClientOptions options_;
};

// The error that a status stands for, for callers that refuse it:
// "HTTP status 404 Not Found".
base::Error status_error(long status);

}  // namespace installer_commons::platform::http

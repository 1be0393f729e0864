#pragma once
// An HTTP/1.1 server that writes answers nobody asked for, for the tests
// that prove a kept-alive connection never hands one request's reader the
// bytes of another answer: every request is answered with a JSON body that
// names its path ({"path": "/a"}), and then, on the same connection, a
// second reply ({"path": "stray"}) follows, either in the same write as the
// answer (bytes past the end its framing declares) or a moment later, while
// the connection sits idle in the client's pool. Plain HTTP or TLS (with an
// authority made at start and no HTTP/2 on offer) on a loopback address;
// each connection is served on a thread of its own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "commons/base/error.h"

namespace installer_tests {

struct StrayReplyOptions {
    bool tls = false;
    // The answer with "Transfer-Encoding: chunked" instead of a
    // Content-Length.
    bool chunked = false;
    // The stray reply goes out in the same write as the answer; otherwise
    // after `pause`, once the answer has gone.
    bool same_write = false;
    std::chrono::milliseconds pause{50};
};

class StrayReplyServer {
public:
    static installer_commons::base::Result<std::unique_ptr<StrayReplyServer>> start(StrayReplyOptions options);
    ~StrayReplyServer();
    StrayReplyServer(const StrayReplyServer&) = delete;
    StrayReplyServer& operator=(const StrayReplyServer&) = delete;

    // "http://127.0.0.1:<port>" or "https://…"
    std::string url() const;
    // The authority of the server certificate (TLS only).
    const std::string& ca_pem() const;
    std::size_t accepted() const;
    // Stray replies written so far.
    std::size_t strays() const;
    // Connections the client closed.
    std::size_t closed_by_client() const;

    struct State;

private:
    explicit StrayReplyServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace installer_tests

#pragma once
// An API server that answers every request at a trickle, for the tests that
// prove a Kubernetes API call ends at its deadline or at a stop request
// whatever the server does: plain HTTP on a loopback address; the status line
// and headers (announcing a long JSON body) go out at once, then the body a
// byte at a time with a pause between, so no inactivity limit ever trips.
// Each connection is served on a thread of its own until the client goes or
// the server is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "commons/base/error.h"

namespace installer_tests {

class TricklingApiServer {
public:
    static installer_commons::base::Result<std::unique_ptr<TricklingApiServer>> start(
        std::chrono::milliseconds pause = std::chrono::milliseconds(250), std::string address = "127.0.0.1");
    ~TricklingApiServer();
    TricklingApiServer(const TricklingApiServer&) = delete;
    TricklingApiServer& operator=(const TricklingApiServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // Connections accepted so far, and those a client still holds open.
    std::size_t accepted() const;
    std::size_t open() const;

    struct State;

private:
    explicit TricklingApiServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace installer_tests

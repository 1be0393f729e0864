#pragma once
// A TCP listener on a loopback address that serves every connection it
// accepts on a thread of its own, for the stand-ins that attack on purpose.
// Dropping it stops the listener and every connection's thread and waits
// for them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/mutex.h"
#include "commons/base/owned_fd.h"

namespace installer_tests {

class LoopbackAcceptor {
public:
    // Called on the connection's own thread; the stop is requested when the
    // acceptor is dropped.
    using Serve = std::function<void(installer_commons::base::OwnedFd connection, const std::stop_token& stop)>;

    static installer_commons::base::Result<std::unique_ptr<LoopbackAcceptor>> start(const std::string& address,
                                                                                    Serve serve);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections accepted so far.
    std::size_t accepted() const { return accepted_; }

private:
    LoopbackAcceptor() = default;

    Serve serve_;
    installer_commons::base::OwnedFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    installer_commons::base::Mutex mutex_;
    std::vector<std::jthread> connections_ INSTALLER_GUARDED_BY(mutex_);
    std::jthread acceptor_;
};

}  // namespace installer_tests

/*
 * Opens an IPv4 listener on a port the kernel picks, then runs one accept thread that hands each
 * connection to the caller's serve function on a further thread. Finished connection threads stay
 * in the vector until destruction, which ends the accept thread before them.
 */
#include "tests/support/loopback_acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace installer_tests {

namespace base = installer_commons::base;

base::Result<std::unique_ptr<LoopbackAcceptor>> LoopbackAcceptor::start(const std::string& address, Serve serve) {
    std::unique_ptr<LoopbackAcceptor> acceptor(new LoopbackAcceptor());
    acceptor->serve_ = std::move(serve);
    acceptor->listener_ = base::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!acceptor->listener_) return base::fail("cannot open a listening socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(acceptor->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(acceptor->listener_.get(), 64) != 0) {
        return base::fail("cannot listen on " + address);
    }
    // The bind asked for port 0, so the port the kernel chose has to be read back.
    socklen_t size = sizeof addr;
    ::getsockname(acceptor->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    acceptor->port_ = ntohs(addr.sin_port);
    // Moving the unique_ptr out leaves the object where it is, and the destructor joins the
    // threads, so this pointer outlives their use of it.
    LoopbackAcceptor* self = acceptor.get();
    acceptor->acceptor_ = std::jthread([self](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd entry{self->listener_.get(), POLLIN, 0};
            // The 50 ms limit lets the loop notice a stop request when no client connects.
            if (::poll(&entry, 1, 50) <= 0) continue;
            base::OwnedFd client(::accept4(self->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            ++self->accepted_;
            base::MutexLock guard(self->mutex_);
            self->connections_.emplace_back([self, fd = std::move(client)](std::stop_token connection_stop) mutable {
                self->serve_(std::move(fd), connection_stop);
            });
        }
    });
    return acceptor;
}

LoopbackAcceptor::~LoopbackAcceptor() {
    // Joined first, so that no connection is added once the vector is being cleared.
    acceptor_.request_stop();
    if (acceptor_.joinable()) acceptor_.join();
    base::MutexLock guard(mutex_);
    connections_.clear();  // each one stops and joins
}

}  // namespace installer_tests

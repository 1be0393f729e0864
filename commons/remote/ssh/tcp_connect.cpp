/*
 * Opens a TCP connection within one deadline, first turning the host into a list of addresses and
 * then trying them in list order. A literal address is parsed on the calling thread, while a name
 * goes to a detached thread that hands its answer back through a shared, mutex-guarded state. Both
 * the wait for that answer and the wait for each connect run in slices of at most 100 ms, so a
 * stop request is noticed soon although nothing wakes the waits for it. A stop or a passed
 * deadline ends the whole call; a refused address only moves it to the next.
 */
#include "commons/remote/ssh/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "commons/base/mutex.h"

namespace installer_commons::remote::ssh::detail {
namespace {

using ConnectClock = std::chrono::steady_clock;
using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Held by the waiting caller and the lookup thread through a shared_ptr, so it lives until the
// later of the two lets go. The address list has one owner at a time: the caller takes it once
// finished is set, and the thread frees it if abandoned was set first.
struct Resolution {
    base::Mutex mutex;
    std::condition_variable_any done;
    bool finished INSTALLER_GUARDED_BY(mutex) = false;
    int status INSTALLER_GUARDED_BY(mutex) = 0;
    addrinfo* result INSTALLER_GUARDED_BY(mutex) = nullptr;
    bool abandoned INSTALLER_GUARDED_BY(mutex) = false;
};

std::expected<AddressList, TcpFailure> resolve(std::string_view host, std::uint16_t port,
                                               ConnectClock::time_point deadline, const std::stop_token& stop) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    std::string name(host);
    std::string service = std::to_string(port);
    addrinfo* result = nullptr;
    // An address literal needs no resolver and cannot block.
    if (getaddrinfo(name.c_str(), service.c_str(), &hints, &result) == 0) return AddressList(result, freeaddrinfo);

    // A name may wait on a slow resolver without bound, so the lookup runs on
    // a thread of its own; when the deadline passes first, that thread is
    // left to finish and free its own result.
    auto state = std::make_shared<Resolution>();
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    // The thread can outlive this call and the caller's host text, so it captures copies and no
    // references.
    std::thread([state, name, service, hints] {
        addrinfo* found = nullptr;
        int status = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
        base::MutexLock guard(state->mutex);
        if (state->abandoned) {
            if (found != nullptr) freeaddrinfo(found);
            return;
        }
        state->status = status;
        state->result = found;
        state->finished = true;
        state->done.notify_all();
    }).detach();

    base::MutexLock lock(state->mutex);
    // The answer is checked before the clock, so a lookup that finished just as the deadline
    // passed still counts.
    while (!state->finished) {
        if (stop.stop_requested() || ConnectClock::now() >= deadline) {
            state->abandoned = true;
            return std::unexpected(
                TcpFailure{stop.stop_requested() ? TcpFailure::Reason::stopped : TcpFailure::Reason::deadline});
        }
        // The wait releases the mutex, without which the thread could not publish. With 250 ms
        // left the slices are 100, 100 and 50 ms.
        state->done.wait_until(lock, std::min(deadline, ConnectClock::now() + std::chrono::milliseconds(100)));
    }
    if (state->status != 0) {
        return std::unexpected(TcpFailure{TcpFailure::Reason::failed, gai_strerror(state->status)});
    }
    return AddressList(std::exchange(state->result, nullptr), freeaddrinfo);
}

}  // namespace

std::expected<base::OwnedFd, TcpFailure> open_tcp_connection(std::string_view host, std::uint16_t port,
                                                             ConnectClock::time_point deadline,
                                                             const std::stop_token& stop) {
    auto addresses = resolve(host, port, deadline, stop);
    if (!addresses) return std::unexpected(addresses.error());

    // Returned as it stands if the list is empty; otherwise later failures overwrite it, so the
    // caller sees the last one recorded.
    std::string last_error = "no address to connect to";
    for (addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next) {
        base::OwnedFd fd(
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
        if (!fd) {
            last_error = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = ::connect(fd.get(), address->ai_addr, address->ai_addrlen);
        if (rc != 0 && errno != EINPROGRESS) {
            last_error = std::strerror(errno);
            continue;
        }
        while (rc != 0) {
            if (stop.stop_requested() || ConnectClock::now() >= deadline) {
                return std::unexpected(
                    TcpFailure{stop.stop_requested() ? TcpFailure::Reason::stopped : TcpFailure::Reason::deadline});
            }
            // Rounding up turns a remaining 0.4 ms into 1 ms, not a zero timeout that would spin.
            // The deadline may pass after the check above, and the clamp to 0 below keeps a
            // negative timeout, which means wait forever, away from poll.
            auto wait = std::min(std::chrono::milliseconds(100),
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - ConnectClock::now()));
            pollfd entry{fd.get(), POLLOUT, 0};
            int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0) {
                rc = 0;
                break;
            }
            last_error = std::strerror(error);
            break;
        }
        if (rc == 0) return fd;
    }
    return std::unexpected(TcpFailure{TcpFailure::Reason::failed, last_error});
}

}  // namespace installer_commons::remote::ssh::detail

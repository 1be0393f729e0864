/*
 * Turns a host name into numeric address texts through getaddrinfo, in two ways that differ in how
 * they treat waiting and failure. ask_system makes the call for both and returns a list that frees
 * itself. SystemResolver blocks its caller until the answer comes. TimedSystemResolver runs
 * lookup_now on a detached thread, and the two sides meet in a shared Lookup record guarded by its
 * mutex.
 */
#include "commons/checks/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/mutex.h"
#include "commons/base/os_error.h"
#include "commons/config/domain_validation.h"

namespace installer_commons::checks {
namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Stream-socket addresses of `host`; the resolver's status when it fails.
std::expected<AddressList, int> ask_system(const std::string& host, const char* port) {
    // AF_UNSPEC asks for IPv4 and IPv6 alike. Fixing the socket type keeps getaddrinfo from
    // listing the same address once per type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), port, &hints, &found);
    if (status != 0) return std::unexpected(status);
    return AddressList(found, &::freeaddrinfo);
}

// The meeting point of a waiting caller and its lookup thread. Both hold it through a shared_ptr,
// so it lives until the later of the two lets go.
struct Lookup {
    base::Mutex mutex;
    std::condition_variable_any done;
    bool finished INSTALLER_GUARDED_BY(mutex) = false;
    ResolveResult result INSTALLER_GUARDED_BY(mutex) = std::vector<std::string>{};
};

ResolveResult lookup_now(const std::string& host) {
    auto found = ask_system(host, nullptr);
    if (!found) {
        int status = found.error();
        // An unknown name is an answer, not a failure: the caller gets an empty list and has to
        // check for it.
        if (status == EAI_NONAME || status == EAI_NODATA) return std::vector<std::string>{};
        // EAI_SYSTEM only says that the cause is in errno, so errno is read before other calls can
        // change it.
        std::string text = status == EAI_SYSTEM ? base::os_error_text(errno) : gai_strerror(status);
        return std::unexpected("failed to look up address information: " + text);
    }
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found->get(); entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        // Numeric texts keep an IPv6 scope, so the address can be connected to.
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            addresses.emplace_back(text);
        }
    }
    return addresses;
}

}  // namespace

ResolveResult SystemResolver::resolve(const std::string& host) const {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // c_str() would end at the NUL, and a different, shorter name would be looked up.
    if (name.find('\0') != std::string::npos) return std::unexpected(std::string("host name contains a NUL byte"));
    auto found = ask_system(name, nullptr);
    if (!found) {
        int status = found.error();
        return std::unexpected(status == EAI_SYSTEM ? std::string(std::strerror(errno))
                                                    : std::string(::gai_strerror(status)));
    }
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found->get(); entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
        } else if (entry->ai_family == AF_INET6) {
            auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
        }
    }
    return addresses;
}

// A lookup can wait on a slow resolver without bound, so it runs on a thread
// of its own; when the limit passes first that thread is left to finish.
ResolveResult TimedSystemResolver::resolve(const std::string& host) const {
    // An address literal needs no resolver and cannot block.
    if (config::validate_ip_address(host)) return std::vector<std::string>{host};
    auto state = std::make_shared<Lookup>();
    // The thread captures copies of the pointer and the host, not references, because it may
    // outlive this call and the resolver itself.
    std::thread([state, host] {
        auto result = lookup_now(host);
        base::MutexLock guard(state->mutex);
        state->result = std::move(result);
        state->finished = true;
        state->done.notify_all();
    }).detach();
    base::MutexLock lock(state->mutex);
    // The predicate covers a lookup that finished before the wait began as well as spurious
    // wake-ups. The wait releases the mutex, which lets the thread store its result.
    if (!state->done.wait_for(lock, limit_, [&]() INSTALLER_REQUIRES(state->mutex) { return state->finished; })) {
        return std::unexpected("timed out after " + base::debug_duration(limit_) + " looking up the address of " +
                               host);
    }
    return std::move(state->result);
}

}  // namespace installer_commons::checks

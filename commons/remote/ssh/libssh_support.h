#pragma once
// Internal to the SSH area: small owners and helpers over the SSH library.

#include <libssh/libssh.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::remote::ssh::detail {

// The library's last error for the session, escaped: it can carry text the
// server chose (a disconnect message), which must not forge lines or
// terminal sequences wherever the error is shown.
std::string library_error(ssh_session session);

// Collects the SSH library's log messages written on this thread while it
// lives, keeping only those that start with `prefix` (all when it is empty),
// at most `max_messages` of them and each cut to `max_bytes`: a server
// decides how many messages a session produces (every packet makes some), so
// what is kept must not grow with what it sends. The library keeps its log
// callback and level per thread, and every operation of one connection runs
// on the caller's thread, so messages of other connections never mix in. The
// previous level comes back when it goes.
class LibraryLogCapture {
public:
    explicit LibraryLogCapture(int level, std::string_view prefix = {}, std::size_t max_messages = 8,
                               std::size_t max_bytes = 1024);
    ~LibraryLogCapture();
    LibraryLogCapture(const LibraryLogCapture&) = delete;
    LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

    // Messages without the library's "function: " prefix, oldest first.
    const std::vector<std::string>& messages() const { return messages_; }
    std::optional<std::string> first() const {
        return messages_.empty() ? std::nullopt : std::optional<std::string>(messages_.front());
    }

private:
    static void on_log(int priority, const char* function, const char* buffer, void* userdata);

    std::vector<std::string> messages_;
    int level_;
    std::string prefix_;
    std::size_t max_messages_;
    std::size_t max_bytes_;
    int previous_level_;
    LibraryLogCapture* outer_;
};

}  // namespace installer_commons::remote::ssh::detail

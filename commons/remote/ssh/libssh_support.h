#pragma once
// Internal to the SSH area: small owners and helpers over the SSH library.

#include <libssh/libssh.h>

#include <string>
#include <vector>

namespace installer_commons::remote::ssh::detail {

// Collects the SSH library's log messages written on this thread while it
// lives. The library keeps its log callback and level per thread, and every
// operation of one connection runs on the caller's thread, so messages of
// other connections never mix in. The previous callback and level come back
// when it goes.
class LibraryLogCapture {
public:
    explicit LibraryLogCapture(int level);
    ~LibraryLogCapture();
    LibraryLogCapture(const LibraryLogCapture&) = delete;
    LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

    // Messages without the library's "function: " prefix, oldest first.
    const std::vector<std::string>& messages() const { return messages_; }

private:
    static void on_log(int priority, const char* function, const char* buffer, void* userdata);

    std::vector<std::string> messages_;
    int level_;
    int previous_level_;
    LibraryLogCapture* outer_;
};

}  // namespace installer_commons::remote::ssh::detail

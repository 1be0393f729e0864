/*
 * Reads a process's status text from /proc into a fixed buffer, finds the high-water line and
 * turns its kilobytes into bytes.
 */
#include "commons/base/resident_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commons/base/owned_fd.h"

namespace installer_commons::base {

std::size_t peak_resident_bytes(int pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char text[4096];
    std::size_t size = 0;
    while (size < sizeof text - 1) {
        ssize_t n = ::read(fd.get(), text + size, sizeof text - 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    text[size] = '\0';
    // The leading newline ties the match to the start of a line, and + 7 steps over it and the
    // label; a value of 5120 becomes 5242880 bytes.
    const char* line = std::strstr(text, "\nVmHWM:");
    unsigned long long kilobytes = 0;
    if (line == nullptr || std::sscanf(line + 7, "%llu", &kilobytes) != 1) return 0;
    return static_cast<std::size_t>(kilobytes) * 1024;
}

}  // namespace installer_commons::base

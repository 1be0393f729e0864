#pragma once
// What the benchmarks that follow a file through the installer's work
// measure of their own process: its resident memory, the peak of it since a
// point, and its CPU time.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when unread.
inline std::size_t status_bytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    std::size_t kilobytes = 0;
    const std::size_t field_length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, field, field_length) == 0 && line[field_length] == ':')
            kilobytes = std::strtoull(line + field_length + 1, nullptr, 10);
    std::fclose(status);
    return kilobytes * 1024;
}

// Starts the peak resident size over from the present size.
inline void reset_peak_resident() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, "5", 1) != 1) std::fputs("bench: the peak resident size cannot be reset\n", stderr);
    ::close(fd);
}

inline double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench

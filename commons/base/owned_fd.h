#pragma once
// A file descriptor with one owner: closed when the owner goes, moved but
// never copied, so no path can close it twice or forget it.

#include <utility>

#include "commons/base/error.h"

namespace installer_commons::base {

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (errors ignored) and takes fd.
    void reset(int fd = -1) noexcept;
    // Closes now and reports a failure of close itself, which for a file being
    // written can be the first sign that the data did not reach the disk.
    Status close();

private:
    int fd_ = -1;
};

}  // namespace installer_commons::base

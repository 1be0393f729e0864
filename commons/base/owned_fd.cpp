#include "commons/base/owned_fd.h"

#include <errno.h>
#include <unistd.h>

#include "commons/base/os_error.h"

namespace installer_commons::base {

void OwnedFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Status OwnedFd::close() {
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close fails, so it is never
    // retried (a retry could close a descriptor another thread just opened).
    int result = ::close(std::exchange(fd_, -1));
    if (result != 0 && errno != EINTR) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace installer_commons::base

#include "commons/base/file_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "commons/base/concurrency.h"
#include "commons/base/debug_format.h"
#include "commons/base/os_error.h"

namespace installer_commons::base {
namespace {

// Holders keep a lock for milliseconds; polling this often costs nothing.
constexpr auto retry_pause = std::chrono::milliseconds(5);

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds wait_limit) {
    // Each holder opens the file itself: a lock belongs to the open file, so
    // threads of one process exclude each other as processes do.
    OwnedFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(fmt::format("Cannot open {}: {}", lock_file.string(), os_error_text(errno)));
    auto until = Deadline::after(wait_limit);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(fmt::format("Cannot lock {}: {}", lock_file.string(), os_error_text(errno)));
        if (until.expired()) {
            return fail(fmt::format("Cannot lock {}: another holder kept it for {}", lock_file.string(),
                                    debug_duration(wait_limit)));
        }
        std::this_thread::sleep_for(retry_pause);
    }
    return FileLock(std::move(fd));
}

}  // namespace installer_commons::base

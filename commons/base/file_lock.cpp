#include "commons/base/file_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "commons/base/concurrency.h"
#include "commons/base/debug_format.h"
#include "commons/base/os_error.h"

namespace installer_commons::base {
namespace {

// Holders keep a lock for milliseconds; polling this often costs nothing.
constexpr auto retry_pause = std::chrono::milliseconds(5);

// Whether `path` still leads to the open file `fd`, and not to one made in
// its place or to nothing.
bool names_open_file(const std::filesystem::path& path, int fd) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::unexpected<Error> held_too_long(const std::filesystem::path& lock_file, std::chrono::milliseconds wait_limit) {
    return fail(
        fmt::format("Cannot lock {}: another holder kept it for {}", lock_file.string(), debug_duration(wait_limit)));
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds wait_limit,
                                   LockFile after_release) {
    auto until = Deadline::after(wait_limit);
    for (;;) {
        // Each holder opens the file itself: a lock belongs to the open file,
        // so threads of one process exclude each other as processes do.
        OwnedFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail(fmt::format("Cannot open {}: {}", lock_file.string(), os_error_text(errno)));
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return fail(fmt::format("Cannot lock {}: {}", lock_file.string(), os_error_text(errno)));
            if (until.expired()) return held_too_long(lock_file, wait_limit);
            std::this_thread::sleep_for(retry_pause);
        }
        if (after_release == LockFile::kept) return FileLock(std::move(fd), {});
        if (names_open_file(lock_file, fd.get())) return FileLock(std::move(fd), lock_file);
        // The last holder removed the file as it let go.
        if (until.expired()) return held_too_long(lock_file, wait_limit);
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), removed_on_release_(std::exchange(other.removed_on_release_, {})) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        removed_on_release_ = std::exchange(other.removed_on_release_, {});
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    // Removed before the descriptor closes, while the lock is still held:
    // see LockFile.
    if (fd_ && !removed_on_release_.empty() && names_open_file(removed_on_release_, fd_.get()))
        ::unlink(removed_on_release_.c_str());
    removed_on_release_.clear();
    fd_.reset();
}

}  // namespace installer_commons::base

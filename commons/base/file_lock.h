#pragma once
// An advisory lock on a file kept beside the one it guards, serialising the
// writers of that file: other installers, other threads of this one, and any
// tool that honours the same lock. The guarded file itself cannot carry the
// lock when writers replace it by renaming a new file over it, since the next
// writer would lock the new file while the last one still holds the old.

#include <chrono>
#include <filesystem>

#include "commons/base/error.h"
#include "commons/base/owned_fd.h"

namespace installer_commons::base {

class FileLock {
public:
    // Opens `lock_file` (created owner-only when missing, never through a
    // symbolic link) and waits up to `wait_limit` for the lock. A holder that
    // keeps it longer is stuck: "Cannot lock <file>: another holder kept it
    // for 10s".
    static Result<FileLock> acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds wait_limit);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

private:
    explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
    // Closing the descriptor releases the lock.
    OwnedFd fd_;
};

}  // namespace installer_commons::base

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
    // What becomes of the lock file when its holder lets go. A removed lock
    // file leaves nothing behind in a folder that is not ours (the
    // operator's ~/.kube). Removing it is safe only because every holder
    // takes part: the holder removes the file while it still holds the lock,
    // and a waiter that then gets the lock finds that the name no longer
    // leads to the file it locked, and starts again on the file there now.
    // Without that check a waiter on the removed file and a newcomer on a
    // fresh one would both hold "the" lock.
    enum class LockFile { kept, removed };

    // Opens `lock_file` (created owner-only when missing, never through a
    // symbolic link) and waits up to `wait_limit` for the lock. A holder that
    // keeps it longer is stuck: "Cannot lock <file>: another holder kept it
    // for 10s".
    static Result<FileLock> acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds wait_limit,
                                    LockFile after_release = LockFile::kept);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    FileLock(OwnedFd fd, std::filesystem::path removed_on_release)
        : fd_(std::move(fd)), removed_on_release_(std::move(removed_on_release)) {}
    void release() noexcept;

    // Closing the descriptor releases the lock.
    OwnedFd fd_;
    // Empty when the lock file is kept.
    std::filesystem::path removed_on_release_;
};

}  // namespace installer_commons::base

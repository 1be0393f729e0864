/*
 * Exercises the lock with real files in a temporary folder, using threads of one process as rival
 * holders. That works because each `acquire` opens the file anew, and such locks exclude each
 * other even within a process. The cases cover waiting and giving up, refusing a symbolic link,
 * and removing the lock file on release without letting two holders in at once.
 */
#include "commons/base/file_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "commons/base/files.h"

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesAnotherHolderUntilReleasedAndGivesUpAtItsLimit) {
    auto dir = TempDir::create_in_system_temp("file-lock-test-");
    ASSERT_TRUE(dir);
    const auto path = dir->path() / "config.lock";
    std::optional<FileLock> first;
    first.emplace(FileLock::acquire(path, 1s).value());

    // The same thread is refused too, since its second open file conflicts with the one `first`
    // holds.
    auto refused = FileLock::acquire(path, 100ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Cannot lock " + path.string() + ": another holder kept it for 100ms");

    // A waiter gets the lock as soon as the holder lets go.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    // The limit is far above the 200ms hold, so a slow machine does not fail the test.
    auto second = FileLock::acquire(path, 30s);
    release.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FileLock, NeverFollowsASymbolicLink) {
    auto dir = TempDir::create_in_system_temp("file-lock-test-");
    ASSERT_TRUE(dir);
    // The link dangles: an open that followed it would create "elsewhere", which the last check
    // rules out.
    std::filesystem::create_symlink(dir->path() / "elsewhere", dir->path() / "config.lock");
    auto lock = FileLock::acquire(dir->path() / "config.lock", 1s);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().message().starts_with("Cannot open "));
    EXPECT_FALSE(std::filesystem::exists(dir->path() / "elsewhere"));
}

// Holders that remove the lock file as they let go still exclude each other:
// a waiter that gets the lock on a removed file starts again on the new one
// instead of holding "the" lock beside whoever made that.
TEST(FileLock, ARemovedLockFileIsGoneAfterEachHolderAndStillExcludes) {
    auto dir = TempDir::create_in_system_temp("file-lock-test-");
    ASSERT_TRUE(dir);
    const auto path = dir->path() / "config.installer-lock";
    const auto counter = dir->path() / "counter";
    std::ofstream(counter) << 0;
    constexpr int holders = 6;
    constexpr int rounds = 25;
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    std::atomic<int> failures = 0;
    {
        // The threads join when this block ends, so the checks after it read final values.
        std::vector<std::jthread> threads;
        for (int t = 0; t < holders; ++t) {
            threads.emplace_back([&] {
                for (int round = 0; round < rounds; ++round) {
                    auto lock = FileLock::acquire(path, 30s, FileLock::LockFile::removed);
                    if (!lock) {
                        ++failures;
                        continue;
                    }
                    int now_inside = ++inside;
                    int seen = most_inside.load();
                    // Raises the maximum without losing a rival's update: a failed exchange
                    // reloads `seen`, and the loop ends once `seen` is at least `now_inside`.
                    while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) {
                    }
                    // A deliberately unguarded read, add and write: two holders both reading 5
                    // would both write 6, and the total would fall short of 6 * 25 = 150.
                    int value = 0;
                    std::ifstream(counter) >> value;
                    std::this_thread::yield();
                    // The temporary stream closes at the end of the statement, so the new value is
                    // in the file before the lock is let go.
                    std::ofstream(counter) << value + 1;
                    // Must come before `lock` is destroyed at the end of the round, else the next
                    // holder could be counted together with this one.
                    --inside;
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(most_inside, 1);
    int total = 0;
    std::ifstream(counter) >> total;
    EXPECT_EQ(total, holders * rounds);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Held, the file is there; let go, it is not, and a kept one stays.
    std::optional<FileLock> moved;
    {
        auto lock = FileLock::acquire(path, 1s, FileLock::LockFile::removed);
        ASSERT_TRUE(lock);
        // The move empties the source's removal path, so `lock` going out of scope leaves the file
        // alone.
        moved.emplace(std::move(*lock));
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "the moved-from lock let go of the file";
    moved.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    // The lock is a temporary, released within this statement; the default mode leaves its file
    // behind.
    ASSERT_TRUE(FileLock::acquire(path, 1s));
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace installer_commons::base

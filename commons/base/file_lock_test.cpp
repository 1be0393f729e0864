#include "commons/base/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

    auto refused = FileLock::acquire(path, 100ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Cannot lock " + path.string() + ": another holder kept it for 100ms");

    // A waiter gets the lock as soon as the holder lets go.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    auto second = FileLock::acquire(path, 30s);
    release.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FileLock, NeverFollowsASymbolicLink) {
    auto dir = TempDir::create_in_system_temp("file-lock-test-");
    ASSERT_TRUE(dir);
    std::filesystem::create_symlink(dir->path() / "elsewhere", dir->path() / "config.lock");
    auto lock = FileLock::acquire(dir->path() / "config.lock", 1s);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().message().starts_with("Cannot open "));
    EXPECT_FALSE(std::filesystem::exists(dir->path() / "elsewhere"));
}

}  // namespace
}  // namespace installer_commons::base

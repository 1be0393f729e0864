/*
 * Checks how the state directory's path is worked out and how the directory is made. The path
 * tests pass in an Environment built on the spot, so the variables of the real process play no
 * part, though relative results still depend on its current directory. The creation tests work on
 * real folders under a temporary root and look at permission bits and error chains.
 */
#include "commons/engine/store/state_dir.h"

#include <gtest/gtest.h>

#include "commons/base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace installer_commons::engine::store {
namespace {

TEST(StateDir, ResolvesTheEnvironmentValue) {
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string value;
        std::string expected;
    };
    // "~/a/../b/" becomes "/home/operator/a/../b/", is normalised to "/home/operator/b/" and then
    // loses its last slash. "~state" is an ordinary relative name, since the tilde is followed by
    // neither a slash nor a backslash. The empty value counts as set, so it gives the empty path
    // and not the home default.
    const Case cases[] = {
        {"~", "/home/operator"},           {"~/state", "/home/operator/state"},
        {"~/a/../b/", "/home/operator/b"}, {"~\\state", "/home/operator/state"},
        {"~state", cwd + "/~state"},       {"relative/dir", cwd + "/relative/dir"},
        {"/abs/./dir", "/abs/dir"},        {"", ""},
    };
    for (const auto& c : cases) {
        const base::Environment environment{{"HOME", "/home/operator"}, {"INSTALLER_STATE_DIR", c.value}};
        EXPECT_EQ(default_state_dir(environment), c.expected) << "value: '" << c.value << "'";
    }
}

TEST(StateDir, APathThatCannotBeResolvedStaysAsExpanded) {
    const base::Environment environment{{"HOME", "/home/operator"}};
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; a plain literal would end at "rel". The path
    // comes back without the current directory in front.
    EXPECT_EQ(absolutize_path("rel\0dir"s, environment), "rel\0dir"s);
    // The tilde is expanded before the NUL is looked for, so the home folder still appears.
    EXPECT_EQ(absolutize_path("~/a\0b"s, environment), "/home/operator/a\0b"s);
    EXPECT_EQ(absolutize_path("/already/absolute", environment), "/already/absolute");
}

TEST(StateDir, DefaultsToTheHomeFolder) {
    EXPECT_EQ(default_state_dir(base::Environment{{"HOME", "/home/operator"}}), "/home/operator/.vantor-installer");
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
unsigned state_mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(StateDir, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
    // The root gets mode 0751 so that a stray chmod to 0700 on an existing folder would show.
    auto root = base::TempDir::create("state-dir-test-").value();
    ::chmod(root.path().c_str(), 0751);
    const auto dir = root.path() / "a" / "." / "b" / "c";
    ASSERT_TRUE(create_state_dir(dir));
    EXPECT_EQ(state_mode_of(root.path()), 0751u);
    EXPECT_EQ(state_mode_of(root.path() / "a"), 0700u);
    EXPECT_EQ(state_mode_of(root.path() / "a" / "b" / "c"), 0700u);

    ::chmod((root.path() / "a" / "b").c_str(), 0755);
    // Now the folders all exist, so the second call must succeed and leave the 0755 of "b" alone.
    ASSERT_TRUE(create_state_dir(dir));
    EXPECT_EQ(state_mode_of(root.path() / "a" / "b"), 0755u);
    EXPECT_TRUE(create_state_dir(""));
}

TEST(StateDir, ReportsAFileInTheWay) {
    auto root = base::TempDir::create("state-dir-test-").value();
    std::ofstream(root.path() / "file") << "x";
    auto failed = create_state_dir(root.path() / "file" / "state");
    ASSERT_FALSE(failed);
    // The walk stops at "file", which exists but is no directory, yet the message names the whole
    // path asked for. Error 20 is ENOTDIR on Linux.
    EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"Failed to create state directory '" +
                                                                    (root.path() / "file" / "state").string() + "'",
                                                                "Not a directory (os error 20)"}));
}

TEST(StateDir, DisplayFormReplacesWhatIsNotUtf8) {
    // Each of the two bad bytes gets its own replacement character, while the valid two-byte
    // letters pass unchanged.
    EXPECT_EQ(display_path("/home/op\xff\xfe/\xc3\xa9t\xc3\xa9"), "/home/op\uFFFD\uFFFD/\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace installer_commons::engine::store

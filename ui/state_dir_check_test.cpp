/*
 * Runs the state directory check against real folders, files and links below a fresh temporary
 * root. The fixture makes root before a test body and deletes it afterwards; the tests pass a path
 * and a suffix source, then compare exact messages or look at what is left on disk. The suffix is
 * random where the probe's name does not matter and fixed where a clash is wanted. Changes to the
 * umask or the current directory are undone before the assertions, and the loss of root rights
 * stays in a forked child.
 */
#include "ui/state_dir_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace installer_ui_lib {
namespace {
namespace fs = std::filesystem;

class StateDirCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string, and root is taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "state-dir-check-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        // Deleting entries needs write and search rights on root, so the owner's are added back in
        // case a test narrowed them.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root);
    }
    static bool has_probe(const fs::path& dir) {
        // Matches by prefix because the random suffix is unknown to the caller; looks at direct
        // entries only.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with(".write-probe")) return true;
        return false;
    }
    fs::path root;
};

TEST_F(StateDirCheck, CreatesAMissingDirectoryWithItsParents) {
    auto state = root / "a" / "b" / "state";
    ASSERT_TRUE(check_state_dir_at(state.string(), random_probe_suffix));
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_FALSE(has_probe(state));
}

// The directory will hold the configuration with its secrets; the check is
// the first to create it, whatever the umask says.
TEST_F(StateDirCheck, CreatedFoldersAreOwnerOnlyAndExistingOnesKeepTheirMode) {
    // Mode 0750 differs from the 0700 expected of new folders, so a check that reset existing
    // folders would show.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // With umask 022 a plain mkdir would give 0755, so 0700 below has to come from the check
    // itself. The old mask returns before the assertions, since a failing ASSERT leaves the
    // function at once.
    mode_t previous = ::umask(022);
    auto state = root / "a" / "state";
    auto checked = check_state_dir_at(state.string(), random_probe_suffix);
    ::umask(previous);
    ASSERT_TRUE(checked);
    EXPECT_EQ(fs::status(root / "a").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(StateDirCheck, MessagesShowAPathThatIsNotUtf8WithReplacements) {
    // The byte 0xFF never occurs in UTF-8, yet it is legal in a Linux file name. The escape ends
    // at "t", which is no hex digit.
    auto state = root / "st\xffte";
    std::ofstream(state) << "x";
    auto checked = check_state_dir_at(state.string(), random_probe_suffix);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "State path '" + root.string() + "/st\uFFFDte' already exists but is not a directory");
}

TEST_F(StateDirCheck, LeavesAWritableDirectoryAsItWas) {
    std::ofstream(root / "meta.yaml") << "status: completed\n";
    ASSERT_TRUE(check_state_dir_at(root.string(), random_probe_suffix));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    // A single expected entry needs no sorting, and a probe left behind would make the lists
    // differ.
    EXPECT_EQ(names, std::vector<std::string>{"meta.yaml"});
}

TEST_F(StateDirCheck, AFileAtThePathIsNotADirectory) {
    auto state = root / "state";
    std::ofstream(state) << "x";
    auto checked = check_state_dir_at(state.string(), random_probe_suffix);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "State path '" + state.string() + "' already exists but is not a directory");
    // Comparing two error_code values also compares their category, so the kind must be in the
    // generic category, not just carry the same number.
    EXPECT_EQ(checked.error().kind, std::make_error_code(std::errc::not_a_directory));
}

TEST_F(StateDirCheck, ACreationFailureCarriesTheSystemText) {
    // Here the file stands where a parent folder is needed, so creation itself fails with ENOTDIR,
    // 20 on Linux, unlike a file at the path itself.
    std::ofstream(root / "file") << "x";
    auto state = root / "file" / "state";
    auto checked = check_state_dir_at(state.string(), random_probe_suffix);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "Failed to create state directory '" + state.string() + "': Not a directory (os error 20)");
}

TEST_F(StateDirCheck, ADanglingLinkFailsCreation) {
    auto state = root / "state";
    // Following the link finds nothing, although the name itself is taken; the expected outcome is
    // a creation failure with ENOENT, 2 on Linux.
    fs::create_symlink(root / "missing", state);
    auto checked = check_state_dir_at(state.string(), random_probe_suffix);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "Failed to create state directory '" + state.string() + "': No such file or directory (os error 2)");
}

TEST_F(StateDirCheck, ATakenProbeNameDrawsAFreshOne) {
    std::ofstream(root / ".write-probeAAAAAA") << "left over";
    int draws = 0;
    // The counter is captured by reference, so it still counts when the lambda is copied into a
    // std::function. Draw 1 hits the existing file, draw 2 is free, hence two draws.
    auto suffixes = [&] { return ++draws == 1 ? std::string("AAAAAA") : std::string("BBBBBB"); };
    ASSERT_TRUE(check_state_dir_at(root.string(), suffixes));
    EXPECT_EQ(draws, 2);
    EXPECT_TRUE(fs::exists(root / ".write-probeAAAAAA"));  // someone else's file stays
    EXPECT_FALSE(fs::exists(root / ".write-probeBBBBBB"));
}

TEST_F(StateDirCheck, EveryNameTakenIsAlreadyExists) {
    std::ofstream(root / ".write-probeAAAAAA") << "x";
    // A source that repeats itself never yields a free name, so this call returns only if the
    // number of tries is bounded.
    auto checked = check_state_dir_at(root.string(), [] { return std::string("AAAAAA"); });
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "State directory '" + root.string() + "' is not writable: entity already exists");
}

TEST_F(StateDirCheck, TheEmptyPathProbesTheCurrentDirectory) {
    auto previous = fs::current_path();
    fs::current_path(root);
    auto checked = check_state_dir_at("", random_probe_suffix);
    fs::current_path(previous);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(fs::is_empty(root));
}

// Root writes anywhere, so the check runs in a child that gave up root.
TEST_F(StateDirCheck, AReadOnlyDirectoryIsNotWritableWithTheShortDescription) {
    auto state = root / "state";
    fs::create_directory(state);
    // mkdtemp makes root 0700; another user could not even reach state through it, and the failure
    // would be a different one.
    fs::permissions(root, fs::perms::all, fs::perm_options::add);
    fs::permissions(state, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The group goes first, because after setuid the process may no longer change it. Codes 3
        // and 4 surface in the status printed by the parent's assertion.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        auto checked = check_state_dir_at(state.string(), random_probe_suffix);
        std::string text = checked ? "ok" : checked.error().message;
        if (write(pipe_fds[1], text.data(), text.size()) < 0) _exit(4);
        // _exit skips the exit handlers and stream flushing inherited from the test program, which
        // belong to the parent.
        _exit(0);
    }
    // While the parent holds a write end, read would never report end of file and the loop below
    // would hang. Reading comes before waitpid so that the child cannot block on a full pipe.
    close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "State directory '" + state.string() + "' is not writable: permission denied");
    EXPECT_FALSE(has_probe(state));
}

TEST(StartupErrorText, UsesShortKindDescriptions) {
    EXPECT_EQ(error_kind_text(std::make_error_code(std::errc::permission_denied)), "permission denied");
    EXPECT_EQ(error_kind_text(std::make_error_code(std::errc::no_space_on_device)), "no storage space");
    EXPECT_EQ(error_kind_text(std::make_error_code(std::errc::read_only_file_system)),
              "read-only filesystem or storage medium");
    EXPECT_EQ(state_dir_not_writable_error("/s", std::make_error_code(std::errc::permission_denied)).message,
              "State directory '/s' is not writable: permission denied");
}

}  // namespace
}  // namespace installer_ui_lib

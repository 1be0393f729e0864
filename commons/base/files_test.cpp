/*
 * Runs temporary files, temporary directories, atomic writes and home-folder lookup against the
 * real file system. The fixture gives each of its tests a fresh directory that goes away with the
 * fixture, so leftovers can be found by listing it. Inner scopes end an owner's life early, and
 * the path saved outside the scope then shows whether the entry was removed. Name clashes and a
 * full disk are brought about by objects passed as the last argument of the call under test.
 */
#include "commons/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commons/base/environment.h"
#include "tests/support/file_faults.h"

namespace installer_commons::base {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A missing file and an empty one both give "", so a test that
// needs the file to exist must check that separately.
std::string read_file(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits: a regular file with st_mode 0100600 gives 0600. If lstat fails, the test is
// marked failed and the zeroed struct yields 0.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

bool is_random_part(std::string_view text) {
    if (text.size() != 6) return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = TempDir::create_in_system_temp("files-test-");
        // A fatal failure in SetUp skips the test body, so folder() is not reached with an empty
        // optional.
        ASSERT_TRUE(dir) << dir.error().chained_text();
        folder_ = std::move(*dir);
    }
    const fs::path& folder() const { return folder_->path(); }
    // The iteration order of a directory is unspecified, hence the sort. Dot files are listed too,
    // so a hidden temporary file left behind would show up.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder())) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::optional<TempDir> folder_;
};

TEST(RandomNamePart, SixLettersOrDigitsThatDiffer) {
    auto a = random_name_part();
    auto b = random_name_part();
    EXPECT_TRUE(is_random_part(a)) << a;
    // Two uniform draws of six from 62 letters and digits coincide about once in 57 billion, so
    // equality points to a generator that repeats itself.
    EXPECT_NE(a, b);
    EXPECT_EQ(random_name_part(32).size(), 32u);
}

TEST_F(Files, TempFileIsNamedOwnerOnlyAndRemovedWithItsOwner) {
    fs::path path;
    {
        auto file = TempFile::create(folder(), ".tmp", ".yaml");
        ASSERT_TRUE(file) << file.error().chained_text();
        path = file->path();
        auto name = path.filename().string();
        // Four characters of prefix, six random ones and five of suffix make 15. The check is
        // fatal because substr(4, 6) below throws on a name shorter than four.
        ASSERT_EQ(name.size(), 4u + 6u + 5u) << name;
        EXPECT_TRUE(name.starts_with(".tmp") && name.ends_with(".yaml")) << name;
        EXPECT_TRUE(is_random_part(name.substr(4, 6))) << name;
        EXPECT_EQ(mode_of(path), 0600u);
        ASSERT_TRUE(file->write_all("kind: Config\n"));
        // Read back while the file object is still alive, so the written bytes must have reached
        // the file without waiting for a close.
        EXPECT_EQ(read_file(path), "kind: Config\n");

        TempFile moved = std::move(*file);  // ownership moves; the file stays
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

// keep() hands back the path and ends the removal duty, so the file outlives its owner's scope.
TEST_F(Files, KeptTempFileStays) {
    fs::path path;
    {
        auto file = TempFile::create(folder(), "kept-");
        ASSERT_TRUE(file);
        path = file->keep();
    }
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(Files, ANameClashDrawsAFreshName) {
    std::ofstream(folder() / ".write-probeAAAAAA") << "left over";
    // The first scripted name is already taken by the file above, so creation must go on to the
    // second. The old content checked at the end shows that the clash neither truncated nor
    // replaced that file.
    installer_tests::ScriptedNames names({"AAAAAA", "BBBBBB"});
    auto file = TempFile::create(folder(), ".write-probe", "", names);
    ASSERT_TRUE(file) << file.error().chained_text();
    EXPECT_EQ(file->path().filename(), ".write-probeBBBBBB");
    EXPECT_EQ(read_file(folder() / ".write-probeAAAAAA"), "left over");
}

TEST_F(Files, TempFileCreationFailureNamesThePath) {
    auto file = TempFile::create(folder() / "missing", "x-");
    ASSERT_FALSE(file);
    // The compared prefix stops at the folder, so the check does not depend on which random name
    // was drawn. The system's reason is kept apart, in the causes.
    EXPECT_TRUE(
        file.error().message().starts_with("Failed to create temporary file '" + (folder() / "missing").string()))
        << file.error().message();
    EXPECT_EQ(file.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST_F(Files, TempDirIsOwnerOnlyAndRemovedWithItsContent) {
    fs::path path;
    {
        auto dir = TempDir::create(folder(), "terraform-work-");
        ASSERT_TRUE(dir);
        path = dir->path();
        EXPECT_TRUE(path.filename().string().starts_with("terraform-work-"));
        // "terraform-work-" is 15 characters long, so the random part starts at index 15.
        EXPECT_TRUE(is_random_part(path.filename().string().substr(15)));
        EXPECT_EQ(mode_of(path), 0700u);
        // Nested content makes removal recursive: deleting a directory that is not empty would
        // fail otherwise.
        fs::create_directories(path / "nested" / "deeper");
        std::ofstream(path / "nested" / "terraform.tfvars") << "password";
    }
    EXPECT_FALSE(fs::exists(path));

    auto kept = TempDir::create(folder(), "kept-");
    ASSERT_TRUE(kept);
    auto kept_path = kept->keep();
    kept = TempDir::create(folder(), "other-");  // releases the kept one without removing it
    EXPECT_TRUE(fs::exists(kept_path));
}

TEST_F(Files, AtomicWriteReplacesTheFileOwnerOnly) {
    auto target = folder() / "meta.yaml";
    std::ofstream(target) << "old";
    // The old file starts as 0644, whatever the umask, so 0600 afterwards shows that the mode is
    // not carried over from the file being replaced.
    fs::permissions(target,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(write_file_atomically(target, "status: completed\n"));
    EXPECT_EQ(read_file(target), "status: completed\n");
    EXPECT_EQ(mode_of(target), 0600u);

    auto created = folder() / "deployment-id";
    ASSERT_TRUE(write_file_atomically(created, ""));
    EXPECT_EQ(read_file(created), "");
    // This is also what proves the empty file exists, since read_file gives "" for a missing file
    // as well.
    EXPECT_EQ(mode_of(created), 0600u);
    EXPECT_EQ(names(), (std::vector<std::string>{"deployment-id", "meta.yaml"}));  // no temporary left behind
}

TEST_F(Files, FailedAtomicWriteLeavesTheOldFileIntact) {
    auto target = folder() / "meta.yaml";
    std::ofstream(target) << "status: in_progress\n";
    // The two values place the fault at different points of the write. Each round expects the old
    // content whole and no second name in the folder, so the failed attempt must clean up its
    // temporary file.
    for (std::size_t fail_after : {0u, 3u}) {
        installer_tests::FullDisk full_disk(fail_after);
        auto written = write_file_atomically(target, "status: completed\nmore: data\n", full_disk);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().chained_text(),
                  "Failed to write '" + target.string() + "': No space left on device (os error 28)");
        EXPECT_EQ(read_file(target), "status: in_progress\n");
        EXPECT_EQ(names(), std::vector<std::string>{"meta.yaml"});
    }
    // The same call without the fault succeeds, so the failed rounds left nothing that blocks a
    // later write.
    ASSERT_TRUE(write_file_atomically(target, "status: completed\n"));
    EXPECT_EQ(read_file(target), "status: completed\n");
}

TEST_F(Files, AtomicWriteIntoAMissingFolderNamesTheTarget) {
    auto target = folder() / "absent" / "config.yaml";
    auto written = write_file_atomically(target, "x");
    ASSERT_FALSE(written);
    // The message names the path the caller asked for, not that of a temporary file.
    EXPECT_EQ(written.error().message(), "Failed to write '" + target.string() + "'");
}

// A leading "~" is expanded when it stands alone or is followed by a slash or backslash. That one
// separator becomes "/", while later backslashes stay: "~\a\b" gives "/home/op/a\b". A home ending
// in a slash does not double it, and without a home the text comes back unchanged.
TEST(TildeExpansion, FollowsTheHomeRule) {
    struct Case {
        std::string in;
        std::optional<std::string> home;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {"~", "/home/op", "/home/op"},
             {"~/", "/home/op", "/home/op/"},
             {"~/.ssh/id_ed25519", "/home/op", "/home/op/.ssh/id_ed25519"},
             {"~\\.vantor-installer", "/home/op", "/home/op/.vantor-installer"},
             {"~\\a\\b", "/home/op", "/home/op/a\\b"},
             {"~/x", "/home/op/", "/home/op/x"},
             {"~/x", "/", "/x"},
             {"~operator/x", "/home/op", "~operator/x"},
             {"~~", "/home/op", "~~"},
             {"keys/~/id", "/home/op", "keys/~/id"},
             {"/abs/~", "/home/op", "/abs/~"},
             {"", "/home/op", ""},
             {"~/x", std::nullopt, "~/x"},
             {"~", std::nullopt, "~"},
         }) {
        EXPECT_EQ(expand_tilde(c.in, c.home), c.out) << c.in << " home " << c.home.value_or("<none>");
    }
}

TEST(HomeDir, ComesFromHomeElseThePasswordDatabase) {
    EXPECT_EQ(home_dir(Environment{{"HOME", "/srv/operator"}}), "/srv/operator");
    EXPECT_EQ(expand_tilde("~/kube", home_dir(Environment{{"HOME", "/srv/operator"}})), "/srv/operator/kube");

    // An empty HOME counts the same as an unset one. The result depends on the account running the
    // test, so it is checked for presence and not for a value.
    for (const Environment& without : {Environment{{"HOME", ""}}, Environment{}}) {
        auto from_database = home_dir(without);
        ASSERT_TRUE(from_database);
        EXPECT_FALSE(from_database->empty());
    }
}

}  // namespace
}  // namespace installer_commons::base

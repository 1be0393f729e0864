/*
 * Runs the file store against real files in a scratch directory and checks the bytes, modes and
 * error chains it leaves. The fixture holds a fake clock and a mutable configuration, state and
 * hash map; tests change these and pass them on through run(), so one store sees successive
 * versions of a run. Failures are provoked with directories, links and an endless device in place
 * of files, with a simulated full disk, and with values that cannot be serialised. The last test
 * kills a saving child process to check that files are replaced whole.
 */
#include "commons/engine/store/file_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "commons/base/files.h"
#include "tests/support/file_faults.h"

namespace installer_commons::engine::store {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for the whole-file comparisons. A file that cannot be opened
// reads as an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes in place without going through the store, so a test can plant content the store would not
// write itself. The parent folder has to exist already.
void put(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits, so a regular file with st_mode 0100600 compares equal to
    // 0600; setuid, setgid and sticky bits would still show.
    return info.st_mode & 07777;
}

config::Config sample_config() {
    config::Config config;
    config.settings.name = "demo";
    config.settings.env = "prod";
    config.settings.ssh = config::SshConfig{"ubuntu", {"~/.ssh/id.pub"}, {"~/.ssh/id"}, base::SecretText("passphrase")};
    config.install_steps = {config::InstallStep::k8s, config::InstallStep::bundle};
    return config;
}

// The module id is random, so tests compare against the fixture's own copy of the state and not
// against a fixed text.
State sample_state() {
    State state;
    state.vms = std::vector<ProvisionedVM>{{"k8s-master-1", "10.0.0.10", VMRole::master}};
    state.installed_modules = {base::Uuid::new_v4()};
    return state;
}

// A store over a folder that does not exist yet, inside a scratch folder.
class FileStoreTest : public ::testing::Test {
protected:
    // Declaration order matters: dir is derived from root, and the store takes dir and clock, so
    // it must be built after them and destroyed before the clock it points to. Neither `profile`
    // nor the folder below it is made here, so the first write has to create both levels.
    base::TempDir root = base::TempDir::create("file-store-test-").value();
    fs::path dir = root.path() / "profile" / ".vantor-installer";
    base::FakeClock clock;
    FileStore store{dir.string(), base::Environment{}, clock};
    config::Config config = sample_config();
    State state = sample_state();
    StepHashes hashes;

    // Built anew at each call, so a change to config, state or hashes shows in the next save or
    // mark.
    RunView run() const { return {config, state, hashes}; }
    std::string quoted(const char* name) const { return "'" + (dir / name).string() + "'"; }
};

TEST_F(FileStoreTest, SaveOnAMissingFolderWritesConfigThenMetaAndLoadsBack) {
    ASSERT_TRUE(store.save(run()));

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / "config.yaml"), 0600u);
    EXPECT_EQ(mode_of(dir / "meta.yaml"), 0600u);
    // The expected text is 20 characters with its newline, so this also pins status as the first
    // key of the file.
    EXPECT_EQ(slurp(dir / "meta.yaml").substr(0, 20), "status: in_progress\n");

    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().report_text();
    ASSERT_TRUE(loaded->has_value());
    const Meta& meta = **loaded;
    EXPECT_EQ(meta.status, RunStatus::in_progress);
    EXPECT_EQ(meta.modified_at, clock.now());
    EXPECT_EQ(meta.data, state);
    EXPECT_TRUE(meta.completed_steps_hashes.empty());
    // This comes from config.yaml, as meta.yaml carries no configuration.
    ASSERT_TRUE(meta.saved_config);
    EXPECT_EQ(*meta.saved_config, config);
}

TEST_F(FileStoreTest, AFreshRunWritesEmptyData) {
    state = State{};
    ASSERT_TRUE(store.save(run()));
    // Compares the whole file: an empty state is still written, as `{}`, while an empty hash map
    // leaves its key out.
    EXPECT_EQ(slurp(dir / "meta.yaml"), "status: in_progress\nmodified_at: 2023-11-14T22:13:20Z\ndata: {}\n");
}

TEST_F(FileStoreTest, AnExistingFolderKeepsItsModeAndOldFilesBecomeOwnerOnly) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    put(dir / "config.yaml", "old");
    ::chmod((dir / "config.yaml").c_str(), 0644);

    ASSERT_TRUE(store.save(run()));
    ASSERT_TRUE(store.deployment_id());
    // Creating the state directory sets no mode on a folder that is already there. A replaced
    // file, in contrast, does not inherit the 0644 of the one before it.
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(dir / "config.yaml"), 0600u);
    EXPECT_EQ(mode_of(dir / "deployment-id"), 0600u);
}

TEST_F(FileStoreTest, AnEmptyStateDirectoryHasNoRunState) {
    EXPECT_EQ(store.exists(), false);
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(store.clear());
    EXPECT_TRUE(store.mark_completed(run()));
    EXPECT_TRUE(store.mark_failed(run()));
    // None of the calls above may create the folder as a side effect; marking returns early when
    // there is no meta.yaml.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(FileStoreTest, MarkingRewritesOnlyMetaAndClearForgetsOnlyMeta) {
    ASSERT_TRUE(store.save(run()));
    const std::string saved_config = slurp(dir / "config.yaml");
    // Changed in memory only: marking has to pick up the new hashes and time, yet leave
    // config.yaml with the name it was saved under.
    config.settings.name = "changed";
    hashes = {{"vm", "abc"}};
    // One and a half seconds leaves a fraction, so the time comparison below also needs the part
    // under a second to survive the round trip.
    clock.advance(std::chrono::milliseconds(1500));

    ASSERT_TRUE(store.mark_failed(run()));
    auto meta = store.load().value().value();
    EXPECT_EQ(meta.status, RunStatus::failed);
    EXPECT_EQ(meta.completed_steps_hashes, hashes);
    EXPECT_EQ(meta.modified_at, clock.now());
    EXPECT_EQ(slurp(dir / "config.yaml"), saved_config);

    hashes.clear();
    ASSERT_TRUE(store.mark_completed(run()));
    const std::string text = slurp(dir / "meta.yaml");
    EXPECT_EQ(text.substr(0, 18), "status: completed\n");
    // Marking replaces the whole file, so the hash from the earlier mark does not linger, and the
    // emptied map drops the key itself.
    EXPECT_EQ(text.find("completed_steps_hashes"), std::string::npos);

    ASSERT_TRUE(store.clear());
    EXPECT_EQ(store.exists(), false);
    // The configuration outlives a clear, but load returns before it looks at config.yaml when
    // meta.yaml is missing.
    EXPECT_TRUE(fs::exists(dir / "config.yaml"));
    // Marking succeeds here without writing, so a cleared run stays cleared.
    ASSERT_TRUE(store.mark_failed(run()));
    EXPECT_FALSE(fs::exists(dir / "meta.yaml"));
}

TEST_F(FileStoreTest, LoadFailures) {
    ASSERT_TRUE(store.save(run()));

    put(dir / "meta.yaml", "status: done\nmodified_at: 2025-03-14T09:26:53Z\n");
    auto bad_status = store.load();
    ASSERT_FALSE(bad_status);
    // The position is that of the value: `status: ` takes eight characters, which puts `done` at
    // column 9.
    EXPECT_EQ(bad_status.error().chain(),
              (std::vector<std::string>{"Failed to parse meta file " + quoted("meta.yaml"),
                                        "status: unknown variant `done`, expected one of `in_progress`, `completed`, "
                                        "`failed` at line 1 column 9"}));

    // An empty document fails on status and not on modified_at, because read_meta checks for
    // status first.
    put(dir / "meta.yaml", "");
    auto empty = store.load();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Failed to parse meta file " + quoted("meta.yaml"));
    // Searching backwards from position 0 is a prefix test: the result is 0 only if the cause
    // starts with this text, whatever location follows it.
    EXPECT_EQ(empty.error().causes().at(0).rfind("missing field `status`", 0), 0u);

    // The byte 0xff never occurs in UTF-8. It fails in the reading, before the parser runs, so the
    // reason is part of the message and not a separate cause.
    put(dir / "meta.yaml", "status: failed\nmodified_at: 2025-03-14T09:26:53Z\n\xff\n");
    auto not_utf8 = store.load();
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(),
              "Failed to read meta file " + quoted("meta.yaml") + ": stream did not contain valid UTF-8");

    // A file past the bound is refused before it is read whole: /dev/zero
    // never ends.
    fs::remove(dir / "meta.yaml");
    fs::create_symlink("/dev/zero", dir / "meta.yaml");
    auto endless = store.load();
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(),
              "Failed to read meta file " + quoted("meta.yaml") + ": File too large (os error 27)");

    fs::remove(dir / "meta.yaml");
    // A directory in place of the file can be neither read nor unlinked, so load and clear both
    // fail on it.
    fs::create_directory(dir / "meta.yaml");
    auto folder = store.load();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(),
              "Failed to read meta file " + quoted("meta.yaml") + ": Is a directory (os error 21)");
    EXPECT_EQ(store.clear().error().message(),
              "Failed to remove " + quoted("meta.yaml") + ": Is a directory (os error 21)");
}

TEST_F(FileStoreTest, TheConfigurationIsOptionalButMustBeReadable) {
    ASSERT_TRUE(store.save(run()));

    // Well-formed YAML of the wrong shape: a list where a record belongs. The run state must still
    // come back, with saved_config unset.
    put(dir / "config.yaml", "settings: [not, a, record]\n");
    auto corrupt = store.load();
    ASSERT_TRUE(corrupt) << corrupt.error().report_text();
    EXPECT_EQ(corrupt->value().data, state);
    EXPECT_FALSE(corrupt->value().saved_config);

    fs::remove(dir / "config.yaml");
    auto missing = store.load();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->value().saved_config);

    // Here the file cannot be read at all, which load reports as an error, unlike text that reads
    // but makes no usable configuration.
    fs::create_directory(dir / "config.yaml");
    auto folder = store.load();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().chain(), (std::vector<std::string>{"Failed to read config file " + quoted("config.yaml"),
                                                                "Is a directory (os error 21)"}));
}

TEST_F(FileStoreTest, SaveFailuresLeaveTheEarlierRunStateWhole) {
    ASSERT_TRUE(store.save(run()));
    const std::string meta_before = slurp(dir / "meta.yaml");
    const std::string config_before = slurp(dir / "config.yaml");
    // Makes the new state differ from the saved one, so a meta.yaml written in spite of the
    // failure would show in the comparison.
    state.kube_api_address = "10.0.0.10";
    {
        // A full disk part way through config.yaml: neither file changes.
        installer_tests::FullDisk full_disk(5);
        // Works on the same directory and clock as the fixture's store; only the file operations
        // differ.
        FileStore filling_store(dir.string(), base::Environment{}, clock, full_disk);
        auto failed = filling_store.save(run());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(),
                  (std::vector<std::string>{"Failed to write config file " + quoted("config.yaml"),
                                            "No space left on device (os error 28)"}));
    }
    EXPECT_EQ(slurp(dir / "config.yaml"), config_before);
    EXPECT_EQ(slurp(dir / "meta.yaml"), meta_before);

    // The byte 0xfe cannot occur in UTF-8, so the path has no YAML text and the save ends before
    // it replaces either file.
    config.settings.ssh->private_key.path = "/keys/\xfe";
    auto unserialisable = store.save(run());
    ASSERT_FALSE(unserialisable);
    EXPECT_EQ(unserialisable.error().message(), "Failed to serialize config to YAML");
    EXPECT_EQ(slurp(dir / "meta.yaml"), meta_before);

    // With the configuration restored, this save gets past config.yaml and fails on the run state,
    // whose credentials hold a password. config.yaml has been replaced by then, so only meta.yaml
    // is compared.
    config = sample_config();
    state.credentials = ClusterCredentials{{{"cp1", 22, "root", Password{base::SecretText("pw")}}}, {}};
    auto password = store.save(run());
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().message(), "Failed to serialize meta.yaml");
    EXPECT_EQ(slurp(dir / "meta.yaml"), meta_before);
    EXPECT_TRUE(store.load());
}

TEST_F(FileStoreTest, AStateDirectoryBlockedByAFileIsReported) {
    fs::create_directories(dir.parent_path());
    // A plain file takes the folder's place, so save fails in its first step, before anything is
    // serialised.
    put(dir, "not a folder");
    auto failed = store.save(run());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"Failed to create state directory '" + dir.string() + "'",
                                        "Not a directory (os error 20)"}));

    // A dangling link: the id file reads as missing, then the folder cannot be made.
    fs::remove(dir);
    fs::create_symlink(root.path() / "gone" / "state", dir);
    auto id = store.deployment_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().chain(), (std::vector<std::string>{"Failed to create state directory '" + dir.string() + "'",
                                                            "No such file or directory (os error 2)"}));
}

TEST_F(FileStoreTest, TheDeploymentIdIsMadeOnceAndKept) {
    auto first = store.deployment_id();
    ASSERT_TRUE(first) << first.error().report_text();
    // A UUID in text form is 32 hexadecimal digits and four hyphens, 36 characters.
    ASSERT_EQ(first->size(), 36u);
    auto parsed = base::Uuid::parse(*first);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(parsed->to_string(), *first);
    EXPECT_EQ(slurp(dir / "deployment-id"), *first);
    EXPECT_EQ(store.deployment_id().value(), *first);
    // A second store on the same folder finds the id in the file, so it outlasts the object that
    // made it.
    EXPECT_EQ(FileStore(dir.string()).deployment_id().value(), *first);

    // An id set by hand need not be a UUID. It is returned trimmed, while the file keeps its exact
    // bytes because nothing is written back.
    put(dir / "deployment-id", "  custom id \r\n\t");
    EXPECT_EQ(store.deployment_id().value(), "custom id");
    EXPECT_EQ(slurp(dir / "deployment-id"), "  custom id \r\n\t");

    put(dir / "deployment-id", " \n\xe3\x80\x80\n");  // ideographic space counts as white space
    // Trimming leaves nothing, so the id counts as absent and a new one replaces the file.
    auto renewed = store.deployment_id();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->size(), 36u);
    EXPECT_NE(*renewed, *first);
    EXPECT_EQ(slurp(dir / "deployment-id"), *renewed);

    // Bytes that do not decode are not treated like a blank file: the call fails and makes no new
    // id.
    put(dir / "deployment-id", "\xff\xfe");
    auto unreadable = store.deployment_id();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              "Failed to read deployment id file " + quoted("deployment-id") + ": stream did not contain valid UTF-8");
}

TEST_F(FileStoreTest, TheStateDirectoryIsMadeAbsolute) {
    EXPECT_EQ(store.state_dir(), dir);
    EXPECT_EQ(store.debug(), "FileStore { state_dir: \"" + dir.string() + "\" }");
    // The path is taken from the current directory and the `..` is folded away, so
    // `state/../state` becomes plain `state` below it.
    FileStore relative("state/../state");
    EXPECT_EQ(relative.state_dir(), fs::current_path() / "state");
}

// A process killed in the middle of saves leaves a meta.yaml that reads: each
// save replaces the whole file in one step, so a reader never sees a part.
TEST_F(FileStoreTest, KillingTheProcessDuringSavesNeverLeavesAPartialMetaFile) {
    ASSERT_TRUE(store.save(run()));
    // Ends the saving child however the test leaves, so a failed assertion
    // cannot leave it running.
    struct Child {
        // The fork happens in the member initialiser, so from here two processes run the test
        // body: pid is 0 in the child and the child's id in the parent.
        pid_t pid = ::fork();
        ~Child() {
            // Only a real child id may reach kill: 0 would signal the caller's whole process
            // group, and -1 every process it has permission to signal.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } saver;
    const pid_t child = saver.pid;
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Saves of growing size until killed.
        for (int i = 0;; ++i) {
            // The last octet wraps at 250 while the name counts on, so i = 251 adds vm-251 at
            // 10.0.0.1. The list never shrinks, so each save writes more than the one before.
            state.vms->push_back({"vm-" + std::to_string(i), "10.0.0." + std::to_string(i % 250), VMRole::worker});
            (void)store.save(run());
        }
    }
    // These loads race with the child's saves. The save made before the fork means a meta.yaml
    // exists from the first round, so an empty result is a failure too.
    for (int i = 0; i < 300; ++i) {
        auto loaded = store.load();
        ASSERT_TRUE(loaded) << loaded.error().report_text();
        ASSERT_TRUE(loaded->has_value());
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child has been reaped and its id may be reused, so the destructor must not signal it
    // again.
    saver.pid = -1;
    // Confirms that the child was ended by a signal and had not left the loop by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
    auto last = store.load();
    ASSERT_TRUE(last) << last.error().report_text();
    ASSERT_TRUE(last->has_value());
    // config.yaml is replaced in the same way, so it reads whole as well, though it may be one
    // save ahead of meta.yaml.
    EXPECT_TRUE(last->value().saved_config);
}

}  // namespace
}  // namespace installer_commons::engine::store

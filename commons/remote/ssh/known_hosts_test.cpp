#include "commons/remote/ssh/known_hosts.h"

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/base/process.h"
#include "commons/remote/ssh/base64.h"
#include "commons/remote/ssh/host_key_policy.h"
#include "tests/support/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace installer_commons::remote::ssh {
namespace {

using installer_tests::read_file;
using installer_tests::write_file;
using testing::HasSubstr;

base::Result<base::ProcessOutput> run(std::vector<std::string> args) {
    base::Command command{.program = "ssh-keygen", .args = std::move(args)};
    return base::real_process_runner().run(command);
}

// A host key as the server would present it, with its public-key line.
struct HostKey {
    std::string blob;
    std::string line;  // "ssh-ed25519 AAAA…"
};

class KnownHostsTest : public testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("known-hosts-test-");
        ASSERT_TRUE(dir) << dir.error().chained_text();
        dir_.emplace(std::move(*dir));
    }

    HostKey make_host_key(const std::string& type = "ed25519") {
        auto path = dir_->path() / ("host" + std::to_string(counter_++));
        auto made = run({"-q", "-t", type, "-N", "", "-f", path.string()});
        EXPECT_TRUE(made && made->success());
        std::istringstream words(read_file(path.string() + ".pub"));
        std::string kind, base64;
        words >> kind >> base64;
        auto blob = detail::base64_decode(base64);
        EXPECT_TRUE(blob);
        return {std::string(blob ? blob->expose() : ""), kind + " " + base64};
    }

    std::filesystem::path file() const { return dir_->path() / "state" / "known_hosts"; }

    std::optional<base::TempDir> dir_;
    int counter_ = 0;
};

TEST(KnownHostName, FollowsTheOpenSshForm) {
    EXPECT_EQ(known_host_name("Node-1.Example.COM", 22), "node-1.example.com");
    EXPECT_EQ(known_host_name("10.0.0.5", 2222), "[10.0.0.5]:2222");
    EXPECT_EQ(known_host_name("::1", 22), "::1");
    EXPECT_EQ(known_host_name("::1", 2200), "[::1]:2200");
}

TEST_F(KnownHostsTest, FingerprintMatchesSshKeygen) {
    auto key = make_host_key();
    write_file(dir_->path() / "key.pub", key.line + "\n");
    auto listed = run({"-l", "-E", "sha256", "-f", (dir_->path() / "key.pub").string()});
    ASSERT_TRUE(listed && listed->success());
    EXPECT_THAT(listed->standard_output, HasSubstr(" " + sha256_fingerprint(key.blob) + " "));
}

TEST_F(KnownHostsTest, FirstContactRecordsThenKnownThenChanged) {
    KnownHosts known(file());
    auto key = make_host_key();
    auto other = make_host_key();

    auto first = known.check("10.0.0.5", 22, key.blob);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->verdict, HostKeyVerdict::recorded);
    EXPECT_EQ(read_file(file()), "10.0.0.5 " + key.line + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto again = known.check("10.0.0.5", 22, key.blob);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->verdict, HostKeyVerdict::known);

    auto changed = known.check("10.0.0.5", 22, other.blob);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->verdict, HostKeyVerdict::changed);
    ASSERT_EQ(changed->entries.size(), 1u);
    EXPECT_EQ(changed->entries[0].line, 1u);
    EXPECT_EQ(changed->entries[0].key_blob, key.blob);

    // The same address on another port is another host.
    auto other_port = known.check("10.0.0.5", 2222, other.blob);
    ASSERT_TRUE(other_port);
    EXPECT_EQ(other_port->verdict, HostKeyVerdict::recorded);
    EXPECT_EQ(read_file(file()), "10.0.0.5 " + key.line + "\n[10.0.0.5]:2222 " + other.line + "\n");
}

TEST_F(KnownHostsTest, ReadsEntriesWrittenByOpenSsh) {
    auto hashed = make_host_key();
    auto pattern = make_host_key("ecdsa");
    auto revoked = make_host_key();
    auto authority = make_host_key();
    std::filesystem::create_directories(file().parent_path());
    write_file(file(),
               "# comment\n\n"
               "node-1.example.com " +
                   hashed.line +
                   "\n"
                   "*.lab,!gate.lab " +
                   pattern.line +
                   "\n"
                   "@revoked [10.0.0.9]:2222 " +
                   revoked.line +
                   "\n"
                   "@cert-authority * " +
                   authority.line + "\n");
    auto hashed_file = run({"-H", "-f", file().string()});
    ASSERT_TRUE(hashed_file && hashed_file->success());
    KnownHosts known(file());

    auto found = known.lookup("node-1.example.com", 22);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_THAT((*found)[0].hosts, testing::StartsWith("|1|"));
    EXPECT_EQ(known.check("Node-1.example.com", 22, hashed.blob)->verdict, HostKeyVerdict::known);

    EXPECT_EQ(known.check("db.lab", 22, pattern.blob)->verdict, HostKeyVerdict::known);
    EXPECT_EQ(known.check("db.lab", 22, hashed.blob)->verdict, HostKeyVerdict::changed);
    EXPECT_TRUE(known.lookup("gate.lab", 22)->empty());
    EXPECT_EQ(known.check("10.0.0.9", 2222, revoked.blob)->verdict, HostKeyVerdict::changed);
}

TEST_F(KnownHostsTest, ConcurrentFirstContactsAllLand) {
    KnownHosts known(file());
    std::vector<HostKey> keys;
    for (int i = 0; i < 12; ++i) keys.push_back(make_host_key());
    {
        std::vector<std::jthread> threads;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 12; ++i) {
                threads.emplace_back([&, i] {
                    auto checked = known.check(fmt::format("10.0.1.{}", i), 22, keys[i].blob);
                    EXPECT_TRUE(checked && checked->verdict != HostKeyVerdict::changed);
                });
            }
        }
    }
    for (int i = 0; i < 12; ++i) {
        auto entries = known.lookup(fmt::format("10.0.1.{}", i), 22);
        ASSERT_TRUE(entries);
        EXPECT_EQ(entries->size(), 1u) << i;
    }
}

// Other processes (a second installer, a tool sharing the file) record hosts
// at the same time: every first contact lands, none is lost to a rename.
TEST_F(KnownHostsTest, FirstContactsFromSeveralProcessesAllLand) {
    constexpr int processes = 4, hosts_each = 4;
    std::vector<HostKey> keys;
    for (int i = 0; i < processes * hosts_each; ++i) keys.push_back(make_host_key());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char go;
            (void)::read(gate[0], &go, 1);  // all start together once the gate closes
            KnownHosts known(file());
            int failures = 0;
            for (int h = 0; h < hosts_each; ++h) {
                int i = p * hosts_each + h;
                auto checked = known.check(fmt::format("10.0.2.{}", i), 22, keys[i].blob);
                if (!checked || checked->verdict != HostKeyVerdict::recorded) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    KnownHosts known(file());
    for (int i = 0; i < processes * hosts_each; ++i) {
        auto entries = known.lookup(fmt::format("10.0.2.{}", i), 22);
        ASSERT_TRUE(entries);
        EXPECT_EQ(entries->size(), 1u) << i;
    }
}

TEST_F(KnownHostsTest, HandlerRefusesWhenTheFileCannotBeRead) {
    std::filesystem::create_directories(file());  // a folder where the file should be
    SshHandler handler(HostKeyPolicy{file()});
    base::log::CaptureSink capture;
    EXPECT_FALSE(handler.accept_server_key("op@10.0.0.5:22", "10.0.0.5", 22, make_host_key().blob));
    auto warnings = capture.matching("cannot verify the host key");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, base::log::Level::warn);
}

TEST_F(KnownHostsTest, PolicyLivesInTheStateDirectory) {
    EXPECT_EQ(HostKeyPolicy::in_state_dir("/home/op/.vantor-installer").known_hosts_file,
              std::filesystem::path("/home/op/.vantor-installer/known_hosts"));
}

}  // namespace
}  // namespace installer_commons::remote::ssh

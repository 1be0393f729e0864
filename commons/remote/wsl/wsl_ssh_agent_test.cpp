// The agent that holds the operator's key: its output parsing and error
// texts with a scripted runner, and the real ssh-agent and ssh-add started
// natively and through a stand-in wsl.exe.

#include "commons/remote/wsl/wsl_ssh_agent.h"

#include "commons/remote/ssh/private_key.h"
#include "commons/remote/ssh/ssh_manager.h"

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace installer_commons::remote::wsl {
namespace {

using installer_tests::FakeProcessRunner;
using installer_tests::make_test_key;
using installer_tests::read_file;
using installer_tests::TestKey;
using installer_tests::TestKeyForm;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

void write_script(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// Whether the process still runs (a zombie nobody reaped counts as gone).
bool running(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// An agent ends shortly after its stop command; wait a bounded while.
bool ends_soon(std::uint32_t pid) {
    for (int i = 0; i < 200 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !running(pid);
}

TEST(ParseAgentOutput, ReadsSocketAndPid) {
    EXPECT_EQ(parse_agent_output("/tmp/tmp.Ab/agent.sock\r\n4242\r\n").value(),
              (AgentAddress{"/tmp/tmp.Ab/agent.sock", 4242}));
    EXPECT_EQ(parse_agent_output("  /s/agent.sock \n+42\nignored\n").value(), (AgentAddress{"/s/agent.sock", 42}));
}

TEST(ParseAgentOutput, AnswersTheExactTextForBadOutput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/s/agent.sock\n", "ssh-agent error: Unexpected output from WSL ssh-agent: /s/agent.sock"},
        {"/s/agent.sock\n  \n", "ssh-agent error: Unexpected output from WSL ssh-agent: /s/agent.sock"},
        {"", "ssh-agent error: Unexpected output from WSL ssh-agent: "},
        {"/s/agent.sock\n12a\n", "ssh-agent error: invalid WSL ssh-agent PID 12a: invalid digit found in string"},
        {"/s/agent.sock\n-1\n", "ssh-agent error: invalid WSL ssh-agent PID -1: invalid digit found in string"},
        {"/s/agent.sock\n4294967296\n",
         "ssh-agent error: invalid WSL ssh-agent PID 4294967296: number too large to fit in target type"},
    };
    for (const auto& [output, text] : cases) {
        auto parsed = parse_agent_output(output);
        ASSERT_FALSE(parsed) << output;
        EXPECT_EQ(ssh::to_string(parsed.error()), text);
    }
}

TEST(AgentStartScript, GivesTheKeyALifetimeBeyondAPlaybookRun) {
    EXPECT_THAT(agent_start_script(), HasSubstr("ssh-add -t 3600 -"));
    EXPECT_GT(agent_key_lifetime, std::chrono::minutes(30));
}

class WslAgentTest : public installer_tests::KeyFolderTest {
protected:
    WslAgentTest() : KeyFolderTest("wsl-agent-test-") {}

    static std::optional<ssh::SshIdentity> identity(const TestKey& key,
                                                    std::optional<std::string> passphrase = std::nullopt) {
        return ssh::SshIdentity{"operator", key.private_key,
                                passphrase ? std::optional(base::SecretText(*passphrase)) : std::nullopt};
    }
};

TEST_F(WslAgentTest, StartsOnceAndReusesTheRecordedAgent) {
    FakeProcessRunner fake;
    fake.answer_exit(0, "/tmp/tmp.Xy/agent.sock\n4242\n", "Identity added: (stdin)\n");
    fake.answer_exit(0);  // the stop command
    auto runner = WslRunner::through_wsl_exe(fake);
    auto slot = std::make_unique<WslAgentSlot>();

    EXPECT_EQ(wsl_agent_socket(*slot, identity(key_), runner).value(), "/tmp/tmp.Xy/agent.sock");
    EXPECT_EQ(wsl_agent_socket(*slot, identity(key_), runner).value(), "/tmp/tmp.Xy/agent.sock");
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "wsl.exe");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", "bash", "-lc", agent_start_script()}));
    // An unencrypted key reaches ssh-add on standard input as it stands.
    EXPECT_EQ(std::string(calls[0].standard_input.data().expose()), read_file(key_.private_key));

    slot.reset();  // releasing the slot stops its agent
    calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{
                                 "-e", "bash", "-lc",
                                 "kill 4242; rm -f -- '/tmp/tmp.Xy/agent.sock'; rmdir -- '/tmp/tmp.Xy' 2>/dev/null"}));
    // The stop command shares the installer's own standard streams.
    EXPECT_EQ(calls[1].standard_input.kind(), base::ProcessInput::Kind::inherit);
    EXPECT_EQ(calls[1].standard_output.kind(), base::OutputTarget::Kind::inherit);
    EXPECT_EQ(calls[1].standard_error.kind(), base::OutputTarget::Kind::inherit);
}

// The passphrase goes nowhere: ssh-add gets the key decrypted, on standard
// input, and a PuTTY file converted. The agent starts without the
// installer's secret variables.
TEST_F(WslAgentTest, OnlyTheDecryptedKeyTravelsAndOnStandardInput) {
    const std::string passphrase = "right\r\nhorse";
    auto locked = make_test_key(dir_->path(), "locked", "rsa", TestKeyForm::openssh, passphrase);
    auto putty = make_test_key(dir_->path(), "putty", "ed25519", TestKeyForm::putty_v3, "right horse");
    ASSERT_TRUE(locked && putty);
    FakeProcessRunner fake;
    fake.answer_exit(0, "/tmp/a/agent.sock\n1\n");
    fake.answer_exit(0, "/tmp/b/agent.sock\n2\n");
    fake.answer_exit(0);  // the two stop commands
    fake.answer_exit(0);
    {
        WslAgentSlot first, second;
        ASSERT_TRUE(wsl_agent_socket(first, identity(*locked, passphrase), WslRunner::native(fake)));
        ASSERT_TRUE(wsl_agent_socket(second, identity(*putty, "right horse"), WslRunner::native(fake)));
    }
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    const TestKey* keys[] = {&*locked, &*putty};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& call = calls[i];
        for (const auto& arg : call.args) EXPECT_THAT(arg, Not(HasSubstr("horse")));
        EXPECT_TRUE(call.env.empty() && call.secret_env.empty());
        EXPECT_THAT(call.env_remove, testing::IsSupersetOf({"INSTALLER_HARBOR_PASSWORD", "VIRTUOZZO_PASSWORD"}));
        std::string input(call.standard_input.data().expose());
        EXPECT_THAT(input, Not(HasSubstr("horse")));
        EXPECT_TRUE(input.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << input.substr(0, 40);
        // What ssh-add is given loads with no passphrase at all.
        auto handed = ssh::load_private_key({ssh::PrivateKeySource::Inline{base::SecretText(input), std::nullopt}});
        auto original = ssh::load_private_key({ssh::PrivateKeySource::File{
            keys[i]->private_key, base::SecretText(i == 0 ? passphrase : std::string("right horse"))}});
        ASSERT_TRUE(handed && original);
        EXPECT_EQ(handed->fingerprint(), original->fingerprint());
    }
}

TEST_F(WslAgentTest, AnswersTheStartFailuresWithTheirTexts) {
    FakeProcessRunner fake;
    fake.answer(std::unexpected(base::Error("No such file or directory (os error 2)")));
    fake.answer_exit(1, "", "  Error loading key \"(stdin)\": invalid format\n");
    fake.answer_exit(0, "/tmp/tmp.Xy/agent.sock\n");
    fake.answer_exit(0, "/tmp/tmp.Xy/agent.sock\n12a\n");
    const std::vector<std::string> expected = {
        "ssh-agent error: Failed to spawn WSL ssh-agent: No such file or directory (os error 2)",
        "ssh-agent error: WSL ssh-agent failed: Error loading key \"(stdin)\": invalid format",
        "ssh-agent error: Unexpected output from WSL ssh-agent: /tmp/tmp.Xy/agent.sock",
        "ssh-agent error: invalid WSL ssh-agent PID 12a: invalid digit found in string",
    };
    WslAgentSlot slot;
    for (const auto& text : expected) {
        auto socket = wsl_agent_socket(slot, identity(key_), WslRunner::native(fake));
        ASSERT_FALSE(socket);
        EXPECT_EQ(ssh::to_string(socket.error()), text);
        EXPECT_EQ(slot.agent_pid(), std::nullopt);  // the slot stays empty
    }
}

TEST_F(WslAgentTest, KeyProblemsStartNothing) {
    auto locked = make_test_key(dir_->path(), "locked", "ed25519", TestKeyForm::openssh, "right horse");
    ASSERT_TRUE(locked);
    FakeProcessRunner fake;
    auto runner = WslRunner::native(fake);

    // Whatever keeps the file from being read as text is a key not found; a
    // FIFO is not waited on, and an endless device is not read without end.
    std::ofstream(dir_->path() / "not-utf8", std::ios::binary) << "-----BEGIN OPENSSH PRIVATE KEY-----\n\xff\xfe\n";
    std::filesystem::create_directory(dir_->path() / "a-folder");
    ASSERT_EQ(::mkfifo((dir_->path() / "a-fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_->path() / "zeros");
    for (const char* name : {"absent", "not-utf8", "a-folder", "a-fifo", "zeros"}) {
        WslAgentSlot slot;
        auto unreadable = wsl_agent_socket(slot, identity(TestKey{dir_->path() / name, ""}), runner);
        ASSERT_FALSE(unreadable) << name;
        EXPECT_EQ(ssh::to_string(unreadable.error()), "private key not found: " + (dir_->path() / name).string());
    }

    WslAgentSlot slot;
    auto no_passphrase = wsl_agent_socket(slot, identity(*locked), runner);
    ASSERT_FALSE(no_passphrase);
    EXPECT_EQ(ssh::to_string(no_passphrase.error()),
              "could not decrypt private key (wrong passphrase?): encrypted key requires a passphrase");

    auto wrong = wsl_agent_socket(slot, identity(*locked, "wrong horse"), runner);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ssh::SshErrorKind::key_decrypt);

    std::ofstream(dir_->path() / "not-a-key") << "hello\n";
    auto garbage = wsl_agent_socket(slot, identity(TestKey{dir_->path() / "not-a-key", ""}), runner);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, ssh::SshErrorKind::key_format);

    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(WslAgentTest, WithoutSshSettingsFailsEvenWithAnAgentRecorded) {
    FakeProcessRunner fake;
    fake.answer_exit(0);  // the recorded agent's stop command
    ssh::SshManager bare(std::nullopt, ssh::HostKeyPolicy::in_state_dir(dir_->path()));
    fake.answer_exit(0);  // stopping the recorded agent when the slot goes
    WslAgentSlot slot;
    slot.record(std::make_unique<WslSshAgent>("/tmp/t/agent.sock", 7, WslRunner::native(fake)));
    auto socket = wsl_agent_socket(slot, bare, WslRunner::native(fake));
    ASSERT_FALSE(socket);
    EXPECT_EQ(ssh::to_string(socket.error()), "failed to connect: SshManager has no SSH identity configured");
    EXPECT_EQ(slot.agent_pid(), std::optional<std::uint32_t>(7));
}

TEST(StopAgent, ACommandThatCannotRunIsOnlyLogged) {
    FakeProcessRunner fake;
    fake.answer(std::unexpected(base::Error("No such file or directory (os error 2)")));
    fake.answer_exit(1, "", "kill: (99) - No such process");
    base::log::CaptureSink capture;
    stop_wsl_ssh_agent(WslRunner::through_wsl_exe(fake), 99, "/tmp/t/agent.sock");
    stop_wsl_ssh_agent(WslRunner::through_wsl_exe(fake), 99, "/tmp/t/agent.sock");  // already gone: silent
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::warn);
    EXPECT_EQ(records[0].target, "installer_commons::installer::utils::wsl");
    EXPECT_EQ(records[0].text, "Failed to stop WSL ssh-agent (pid 99): No such file or directory (os error 2)");
}

// Adds variables to every command and counts the runs: a stand-in PATH and a
// private TMPDIR for the real tools.
class CountingRunner final : public base::ProcessRunner {
public:
    explicit CountingRunner(std::map<std::string, std::string> env) : env_(std::move(env)) {}
    base::Result<base::ProcessOutput> run(const base::Command& command) override {
        ++runs;
        {
            base::MutexLock lock(mutex_);
            commands_.push_back(command);
        }
        base::Command changed = command;
        for (const auto& [name, value] : env_) changed.env[name] = value;
        return base::real_process_runner().run(changed);
    }
    std::atomic<int> runs{0};
    std::vector<base::Command> commands() const {
        base::MutexLock lock(mutex_);
        return commands_;
    }

private:
    std::map<std::string, std::string> env_;
    mutable base::Mutex mutex_;
    std::vector<base::Command> commands_ INSTALLER_GUARDED_BY(mutex_);
};

struct RealAgentCase {
    std::string name;
    bool through_wsl_exe;
    std::string key_type;
    TestKeyForm form;
    std::optional<std::string> passphrase;
};

void PrintTo(const RealAgentCase& c, std::ostream* os) { *os << c.name; }

class RealAgentTest : public WslAgentTest, public testing::WithParamInterface<RealAgentCase> {};

// The agent started through the runner holds the key, is reused, and is gone
// with its socket folder once released.
TEST_P(RealAgentTest, HoldsTheKeyIsReusedAndGoesAway) {
    const auto& c = GetParam();
    auto key = make_test_key(dir_->path(), "operator_key", c.key_type, c.form, c.passphrase);
    ASSERT_TRUE(key) << key.error().chained_text();
    auto decoded = ssh::load_private_key({ssh::PrivateKeySource::File{
        key->private_key, c.passphrase ? std::optional(base::SecretText(*c.passphrase)) : std::nullopt}});
    ASSERT_TRUE(decoded) << ssh::to_string(decoded.error());

    auto bin = dir_->path() / "bin";
    auto tmp = dir_->path() / "tmp";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tmp);
    // A fresh distribution user: a home without start-up files.
    auto home = dir_->path() / "home";
    std::filesystem::create_directories(home);
    write_script(bin / "wsl.exe",
                 "#!/bin/sh\n[ \"$1\" = -e ] || { echo 'stand-in wsl.exe: -e expected' >&2; exit 1; }\n"
                 "shift\nHOME='" +
                     home.string() + "' exec \"$@\"\n");
    CountingRunner counting({{"PATH", bin.string() + ":" + installer_tests::process_path()}, {"TMPDIR", tmp.string()}});
    auto runner = c.through_wsl_exe ? WslRunner::through_wsl_exe(counting) : WslRunner::native(counting);

    // The agent outlives the installer: the installer's secrets stay out of
    // its environment.
    ::setenv("INSTALLER_HARBOR_PASSWORD", "registry-secret-value", 1);
    WslAgentSlot slot;
    base::log::CaptureSink capture;
    auto socket = wsl_agent_socket(slot, identity(*key, c.passphrase), runner);
    ::unsetenv("INSTALLER_HARBOR_PASSWORD");
    ASSERT_TRUE(socket) << ssh::to_string(socket.error());
    auto folder = std::filesystem::path(*socket).parent_path();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto pid = slot.agent_pid().value();
    EXPECT_TRUE(running(pid));
    EXPECT_THAT(read_file("/proc/" + std::to_string(pid) + "/environ"), Not(HasSubstr("registry-secret-value")));

    base::Command list{.program = "ssh-add", .args = {"-l"}, .env = {{"SSH_AUTH_SOCK", *socket}}};
    auto listed = base::real_process_runner().run(list);
    ASSERT_TRUE(listed);
    EXPECT_THAT(listed->standard_output, HasSubstr(decoded->fingerprint())) << listed->standard_error;
    // The agent signs with it: it holds the private half, not only the public.
    auto public_file = dir_->path() / "operator_key.check.pub";
    installer_tests::write_file(public_file, key->public_line + "\n");
    base::Command usable{
        .program = "ssh-add", .args = {"-T", public_file.string()}, .env = {{"SSH_AUTH_SOCK", *socket}}};
    auto tested = base::real_process_runner().run(usable);
    ASSERT_TRUE(tested);
    EXPECT_TRUE(tested->success()) << tested->standard_error;

    // Neither the passphrase nor the key reached a command line, an
    // environment or a log record; the running agent's command line is the
    // one the script builds.
    auto handed = ssh::unencrypted_key_text(
        read_file(key->private_key), c.passphrase ? std::optional(base::SecretText(*c.passphrase)) : std::nullopt);
    ASSERT_TRUE(handed) << handed.error();
    const std::string key_body(handed->expose().substr(handed->size() / 2, 40));
    auto secret_in = [&](std::string_view text) {
        return text.find(key_body) != std::string_view::npos ||
               (c.passphrase && text.find(*c.passphrase) != std::string_view::npos);
    };
    for (const auto& command : counting.commands()) {
        for (const auto& arg : command.args) EXPECT_FALSE(secret_in(arg)) << arg;
        for (const auto& [name, value] : command.env) EXPECT_FALSE(secret_in(value)) << name;
        EXPECT_TRUE(command.secret_env.empty());
    }
    for (const auto& record : capture.records()) EXPECT_FALSE(secret_in(record.text)) << record.text;
    std::string agent_command_line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(agent_command_line.begin(), agent_command_line.end(), '\0', ' ');
    EXPECT_EQ(agent_command_line, "ssh-agent -a " + *socket + " -s ");

    const int runs_after_start = counting.runs;
    EXPECT_EQ(wsl_agent_socket(slot, identity(*key, c.passphrase), runner).value(), *socket);
    EXPECT_EQ(counting.runs, runs_after_start);

    clear_wsl_agent(slot);
    EXPECT_EQ(slot.agent_pid(), std::nullopt);
    EXPECT_TRUE(ends_soon(pid));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RealAgentTest,
    testing::Values(RealAgentCase{"NativeEd25519", false, "ed25519", TestKeyForm::openssh, std::nullopt},
                    RealAgentCase{"WslExeEd25519", true, "ed25519", TestKeyForm::openssh, std::nullopt},
                    RealAgentCase{"NativeRsaPem", false, "rsa", TestKeyForm::pem, "s3cret phrase"},
                    RealAgentCase{"NativeEcdsaPkcs8", false, "ecdsa", TestKeyForm::pkcs8, std::nullopt},
                    RealAgentCase{"WslExePuttyV3", true, "ed25519", TestKeyForm::putty_v3, "s3cret phrase"},
                    RealAgentCase{"NativePuttyV2Rsa", false, "rsa", TestKeyForm::putty_v2, std::nullopt},
                    RealAgentCase{"NativeRsaOpenssh", false, "rsa", TestKeyForm::openssh, "s3cret phrase"},
                    RealAgentCase{"NativeEcdsaOpenssh", false, "ecdsa", TestKeyForm::openssh, std::nullopt},
                    RealAgentCase{"NativeEcdsaPutty", false, "ecdsa", TestKeyForm::putty_v3, std::nullopt},
                    RealAgentCase{"WslExeRsaLineFeed", true, "rsa", TestKeyForm::openssh, "first\nsecond"},
                    RealAgentCase{"NativeEd25519CarriageReturn", false, "ed25519", TestKeyForm::openssh,
                                  "first\rsecond"},
                    RealAgentCase{"NativeEcdsaPemCrLf", false, "ecdsa", TestKeyForm::pem, "\r\nfirst\r\nsecond\r\n"},
                    RealAgentCase{"NativeRsaPkcs8Spaces", false, "rsa", TestKeyForm::pkcs8, "  spaced out  "},
                    RealAgentCase{"WslExePuttyNonAscii", true, "rsa", TestKeyForm::putty_v2, "grüße ключ ✓"}),
    [](const testing::TestParamInfo<RealAgentCase>& case_info) { return case_info.param.name; });

// The point of the agent: a login to a node with a key whose passphrase
// holds a line break, through the agent alone.
TEST_F(WslAgentTest, LogsIntoANodeThroughTheAgentWithALineBreakInThePassphrase) {
    const std::string passphrase = "first line\r\nsecond line";
    auto key = make_test_key(dir_->path(), "rsa_key", "rsa", TestKeyForm::openssh, passphrase);
    ASSERT_TRUE(key) << key.error().chained_text();
    installer_tests::SshdOptions options;
    options.authorized_keys.push_back(key->public_line);
    auto server = start_server(std::move(options));

    auto tmp = dir_->path() / "tmp";
    std::filesystem::create_directories(tmp);
    CountingRunner counting({{"TMPDIR", tmp.string()}});
    WslAgentSlot slot;
    auto socket = wsl_agent_socket(slot, identity(*key, passphrase), WslRunner::native(counting));
    ASSERT_TRUE(socket) << ssh::to_string(socket.error());

    auto known_hosts = dir_->path() / "known_hosts";
    installer_tests::write_file(known_hosts, "[" + server.address() + "]:" + std::to_string(server.port()) + " " +
                                                 server.host_public_key("ed25519") + "\n");
    auto public_file = dir_->path() / "rsa_key.only.pub";
    installer_tests::write_file(public_file, key->public_line + "\n");
    base::Command login{.program = "ssh",
                        .args = {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                                 "UserKnownHostsFile=" + known_hosts.string(), "-o", "IdentitiesOnly=yes", "-i",
                                 public_file.string(), "-p", std::to_string(server.port()),
                                 server.user() + "@" + server.address(), "echo logged-in-through-the-agent"},
                        .env = {{"SSH_AUTH_SOCK", *socket}}};
    auto ran = base::real_process_runner().run(login);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->standard_output, "logged-in-through-the-agent\n") << ran->standard_error;
    EXPECT_EQ(server.accepted_logins(), 1);
}

// When ssh-add refuses the key the agent it was meant for is ended and its
// folder removed: nothing is left holding a socket nobody knows about.
TEST_F(WslAgentTest, AnAgentWhoseKeyWasRefusedIsStopped) {
    auto bin = dir_->path() / "bin";
    auto tmp = dir_->path() / "tmp";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tmp);
    auto pid_file = dir_->path() / "agent-pid";
    write_script(bin / "ssh-add", "#!/bin/sh\ncat >/dev/null\necho \"$SSH_AGENT_PID\" > '" + pid_file.string() +
                                      "'\necho 'Error loading key \"(stdin)\": refused' >&2\nexit 1\n");
    CountingRunner counting({{"PATH", bin.string() + ":" + installer_tests::process_path()}, {"TMPDIR", tmp.string()}});

    WslAgentSlot slot;
    auto socket = wsl_agent_socket(slot, identity(key_), WslRunner::native(counting));
    ASSERT_FALSE(socket);
    EXPECT_EQ(ssh::to_string(socket.error()),
              "ssh-agent error: WSL ssh-agent failed: Error loading key \"(stdin)\": refused");
    auto pid = std::stoul(read_file(pid_file));
    EXPECT_TRUE(ends_soon(static_cast<std::uint32_t>(pid)));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace installer_commons::remote::wsl

#pragma once
// A throwaway OpenSSH server for tests that talk SSH: it listens on a
// loopback address (127.0.0.2, 127.0.0.3, … stand in for a cluster's
// machines) and a free port, with host keys, authorized keys and an optional
// forced command of its own, and logs in a dedicated test user whose shell
// is /bin/sh without start-up files. It never touches the system's sshd
// service and is stopped by its pid when its owner goes.
//
// Run as root (as CI does), it logs in as "installer-test", created on first
// use; run as another user, it can only log in that user.

#include "commons/base/error.h"
#include "commons/base/files.h"

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace installer_tests {

// One scripted answer of a forced command, chosen by the exact command text
// the client sent.
struct ScriptedReply {
    std::string command;
    std::string stdout_text;
    std::string stderr_text;
    int exit_code = 0;
};

// A /bin/sh script for SshdOptions::forced_command that answers the scripted
// replies and fails with status 127 for any other command.
std::string scripted_forced_command(const std::vector<ScriptedReply>& replies);

struct SshdOptions {
    std::string address = "127.0.0.2";
    // 0: a free port of the address. Machines probed with one port for all
    // need servers on several addresses sharing one port.
    std::uint16_t port = 0;
    // Lines of the authorized_keys file ("ssh-ed25519 AAAA… comment").
    std::vector<std::string> authorized_keys;
    // A /bin/sh script run in place of every command; the client's command
    // is in SSH_ORIGINAL_COMMAND.
    std::optional<std::string> forced_command;
    // Further sshd_config lines ("PubkeyAcceptedAlgorithms rsa-sha2-256").
    std::vector<std::string> extra_config;
    // Host key types to generate ("ed25519", "ecdsa", "rsa").
    std::vector<std::string> host_key_types = {"ed25519"};
};

class SshdFixture {
public:
    static installer_commons::base::Result<SshdFixture> start(SshdOptions options);

    SshdFixture(SshdFixture&& other) noexcept;
    SshdFixture& operator=(SshdFixture&&) = delete;
    ~SshdFixture();

    const std::string& address() const { return options_.address; }
    std::uint16_t port() const { return port_; }
    // The user the server lets in.
    const std::string& user() const { return user_; }
    // The listening sshd, which starts a process of its own for every login:
    // a benchmark places it on cores and weighs its CPU by this number.
    pid_t pid() const { return pid_; }

    // Stops the server, replaces its host keys with new ones and starts it
    // again on the same address and port: a machine that was reinstalled, or
    // an impostor.
    installer_commons::base::Status restart_with_new_host_keys();

    // The public line of the server's host key of that type
    // ("ssh-ed25519 AAAA… fixture-host"), empty when it has none.
    std::string host_public_key(const std::string& type) const;

    // The server's own log (sshd -e).
    std::string log() const;
    // How many logins the server accepted so far.
    int accepted_logins() const;

    void stop();

private:
    SshdFixture(SshdOptions options, installer_commons::base::TempDir dir, std::string user)
        : options_(std::move(options)), dir_(std::move(dir)), user_(std::move(user)) {}
    installer_commons::base::Status generate_host_keys();
    installer_commons::base::Status write_config();
    installer_commons::base::Status launch();

    SshdOptions options_;
    installer_commons::base::TempDir dir_;
    std::string user_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A key pair made for a test.
struct TestKey {
    std::filesystem::path private_key;
    std::string public_line;  // as for authorized_keys
};

// Key forms a test can ask for.
enum class TestKeyForm { openssh, pem, pkcs8, putty_v2, putty_v3 };

// Makes a key of the type ("ed25519", "ecdsa", "rsa") in the form, protected
// by the passphrase when one is given, inside the folder.
installer_commons::base::Result<TestKey> make_test_key(const std::filesystem::path& folder, const std::string& name,
                                                       const std::string& type, TestKeyForm form,
                                                       const std::optional<std::string>& passphrase);

// One key pair of each type, made when first asked for and then written in
// whatever form a test asks for: for tests about how a key is read, where
// many forms need not mean many keys (generating an RSA key costs more than
// the login it serves). An Ed25519 key in PKCS#8, which ssh-keygen cannot
// write, is a pair of its own.
class TestKeyPairs {
public:
    explicit TestKeyPairs(std::filesystem::path folder) : folder_(std::move(folder)) {}

    installer_commons::base::Result<TestKey> make(const std::string& name, const std::string& type, TestKeyForm form,
                                                  const std::optional<std::string>& passphrase);

private:
    std::filesystem::path folder_;
    std::map<std::string, TestKey> unencrypted_;
};

// A TCP listener that accepts connections and never says a word: a host
// whose SSH server hangs before its greeting.
class MuteSshHost {
public:
    static installer_commons::base::Result<MuteSshHost> start(const std::string& address);
    MuteSshHost(MuteSshHost&& other) noexcept;
    MuteSshHost& operator=(MuteSshHost&&) = delete;
    ~MuteSshHost();
    std::uint16_t port() const { return port_; }

private:
    MuteSshHost(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on the address with nothing listening (bound and released).
std::uint16_t unused_port(const std::string& address);

}  // namespace installer_tests

/*
 * Runs a private sshd for tests and makes the key files they log in with. SshdFixture::start
 * settles the login user, fills a temporary folder with host keys, authorized_keys and an optional
 * forced command, and then has launch write the config and start the server. The log file is the
 * channel back: launch polls it to learn that sshd listens, start reads it to decide on a retry,
 * and accepted_logins counts lines in it. The key makers drive ssh-keygen, puttygen and openssl
 * through run, which turns a failed exit into an error. Ownership of the sshd pid, a socket or a
 * passphrase file moves with its object, and the last owner cleans up.
 */
#include "tests/support/sshd_fixture.h"

#include "commons/base/process.h"
#include "tests/support/requirements.h"
#include "tests/support/spawned_process.h"
#include "tests/support/test_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace installer_tests {

namespace base = installer_commons::base;
using base::fail;

namespace {

constexpr const char* test_user = "installer-test";
constexpr const char* test_home = "/var/lib/installer-test";

// Gives back the output only for a program that ran and succeeded, so callers need to test just
// the result. The search for the program comes after a failed run, to replace the runner's error
// with the message about a missing requirement.
base::Result<base::ProcessOutput> run(std::string program, std::vector<std::string> args) {
    base::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.time_limit = std::chrono::seconds(60);
    auto output = base::real_process_runner().run(command);
    if (!output && !base::find_program(command.program)) {
        return fail(missing_program_message(std::filesystem::path(command.program).filename().string()));
    }
    if (!output) return output;
    if (!output->success()) {
        return fail(fmt::format("{} failed (exit {}): {}", command.program, output->exit_code.value_or(-1),
                                output->standard_error));
    }
    return output;
}

base::Status write_text(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, on a full disk for instance,
    // still shows in the stream state tested next.
    out.close();
    if (!out) return fail("cannot write " + path.string());
    if (::chmod(path.c_str(), mode) != 0) return fail("cannot chmod " + path.string());
    return {};
}

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote cannot
// stand there, so it closes the string, adds an escaped quote and opens the string again: it's
// becomes 'it'\''s'. An empty text gives '', which is still one word.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string base64(std::string_view data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Goes through unsigned char because a plain char may be signed: a byte of 0x80 or more would
    // extend its sign and spoil the bits of its neighbours in v.
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, read out as four groups of six. "Man" is 0x4d616e, whose
        // groups 19, 22, 5 and 46 give "TWFu".
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    // One or two bytes are left over. They sit at the top of the 24 bits and "=" fills the places
    // without data: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (std::size_t rest = data.size() - i; rest > 0) {
        unsigned v = byte(i) << 16;
        if (rest == 2) v |= byte(i + 1) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The dedicated login of the fixture: a system user with /bin/sh, an empty
// home folder (no start-up files) and the password field "*", which sshd
// treats as "no password" rather than "locked" ("!"). Several test programs
// may start at once, so creation is serialised by a lock file.
base::Result<std::string> ensure_test_user() {
    // Without root no user can be created, so the tests log in as the user running them. The name
    // is copied out because getpwuid returns static storage.
    if (::geteuid() != 0) {
        const passwd* self = ::getpwuid(::geteuid());
        if (self == nullptr) return fail("cannot determine the current user");
        return std::string(self->pw_name);
    }
    // The lock belongs to this opening of the file, so other test programs wait in flock until
    // unlock runs. Every return below this point has to call unlock first.
    int lock = ::open("/tmp/installer-test-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) return fail("cannot open the test user's lock file");
    ::flock(lock, LOCK_EX);
    auto unlock = [&] {
        ::flock(lock, LOCK_UN);
        ::close(lock);
    };
    // Looked up under the lock: a program that waited finds the user the first one made and skips
    // useradd, which would fail on a duplicate name.
    if (::getpwnam(test_user) == nullptr) {
        auto created = run("/usr/sbin/useradd", {"--system", "--shell", "/bin/sh", "--home-dir", test_home,
                                                 "--no-create-home", "--user-group", test_user});
        if (!created) {
            unlock();
            return std::unexpected(created.error());
        }
    }
    // Checked for a user that existed before as well as for a new one, so an account left with
    // another password field is put right. Once the field is "*", later runs skip usermod.
    const spwd* shadow = ::getspnam(test_user);
    if (shadow == nullptr || std::string_view(shadow->sp_pwdp) != "*") {
        auto changed = run("/usr/sbin/usermod", {"-p", "*", test_user});
        if (!changed) {
            unlock();
            return std::unexpected(changed.error());
        }
    }
    // Looked up afresh, since the user may have been created just above. The mkdir result is
    // ignored because the folder may be there from an earlier run; chown then hands it to the
    // user, as root made it.
    const passwd* entry = ::getpwnam(test_user);
    ::mkdir(test_home, 0755);
    if (entry != nullptr) (void)::chown(test_home, entry->pw_uid, entry->pw_gid);
    unlock();
    return std::string(test_user);
}

// Binds a TCP socket to port 0, which lets the kernel pick a free port, and reads the choice back
// with getsockname. The socket is bound but not yet listening, and the caller must close it. On
// failure the result is -1 and port keeps its value.
int open_listener_socket(const std::string& address, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
    return fd;
}

// The passphrase in a file of its own for the tools that read it from one,
// gone when the key is made.
class PassphraseFile {
public:
    explicit PassphraseFile(std::filesystem::path path) : path_(std::move(path)) {}
    // Empties the source's path explicitly, as a moved-from path has no promised value. The
    // destructor skips an empty path, so only the final owner removes the file.
    PassphraseFile(PassphraseFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PassphraseFile& operator=(PassphraseFile&&) = delete;
    ~PassphraseFile() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Three outcomes: an error when the file could not be written, an empty optional when there is no
// passphrase, and otherwise the file's owner. The caller must keep that owner alive until the tool
// reading the file has finished.
base::Result<std::optional<PassphraseFile>> passphrase_file(const std::filesystem::path& folder,
                                                            const std::string& name,
                                                            const std::optional<std::string>& passphrase) {
    if (!passphrase) return std::nullopt;
    // The first in_place builds the result's value, the second the optional inside it. The owner
    // exists before anything is written, so a failed write also removes what was left of the file.
    base::Result<std::optional<PassphraseFile>> file(std::in_place, std::in_place, folder / (name + ".passphrase"));
    if (auto written = write_text((*file)->path(), *passphrase, 0600); !written)
        return std::unexpected(written.error());
    return file;
}

}  // namespace

// The port is free only at the moment of the call, as another process may bind it once the socket
// is closed. SshdFixture::start therefore retries. The result is 0 when no socket could be bound.
std::uint16_t unused_port(const std::string& address) {
    std::uint16_t port = 0;
    int fd = open_listener_socket(address, port);
    if (fd >= 0) ::close(fd);
    return port;
}

std::string scripted_forced_command(const std::vector<ScriptedReply>& replies) {
    std::string script = "#!/bin/sh\ncase \"$SSH_ORIGINAL_COMMAND\" in\n";
    for (const auto& reply : replies) {
        // A reply of "id", "root", "" and 0 becomes: 'id') printf '%s' 'root'; printf '%s' '' >&2;
        // exit 0 ;; Quoting the pattern makes characters such as * match literally, and the fixed
        // '%s' format keeps percent signs and backslashes in the texts as they are. For a
        // duplicate command the first reply wins.
        script += fmt::format("{}) printf '%s' {}; printf '%s' {} >&2; exit {} ;;\n", shell_quote(reply.command),
                              shell_quote(reply.stdout_text), shell_quote(reply.stderr_text), reply.exit_code);
    }
    script += "*) printf 'unexpected command: %s\\n' \"$SSH_ORIGINAL_COMMAND\" >&2; exit 127 ;;\nesac\n";
    return script;
}

base::Result<SshdFixture> SshdFixture::start(SshdOptions options) {
    auto user = ensure_test_user();
    if (!user) return std::unexpected(user.error());
    auto dir = base::TempDir::create_in_system_temp("sshd-fixture-");
    if (!dir) return std::unexpected(dir.error());
    // The test user reads authorized_keys and runs the forced command from
    // here; the host keys inside stay 0600.
    ::chmod(dir->path().c_str(), 0755);
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation folder

    // From here the fixture owns the folder, and an early return destroys both. Its pid_ is still
    // -1 until launch succeeds in spawning, so stop does nothing on those paths.
    SshdFixture fixture(std::move(options), std::move(*dir), std::move(*user));
    if (auto keys = fixture.generate_host_keys(); !keys) return std::unexpected(keys.error());
    std::string authorized;
    for (const auto& line : fixture.options_.authorized_keys) authorized += line + "\n";
    if (auto written = write_text(fixture.dir_.path() / "authorized_keys", authorized, 0644); !written) {
        return std::unexpected(written.error());
    }
    if (fixture.options_.forced_command) {
        if (auto written = write_text(fixture.dir_.path() / "forced-command", *fixture.options_.forced_command, 0755);
            !written) {
            return std::unexpected(written.error());
        }
    }
    // A free port can be taken by someone else before sshd binds it: try a
    // few. A port given by the caller is tried once.
    const int attempts = fixture.options_.port != 0 ? 1 : 5;
    // Each attempt on a free port picks a new one, and launch writes it into the config again. A
    // failure for any reason but a taken address would only repeat itself, so it is returned at
    // once, as is the last attempt's error.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        fixture.port_ = fixture.options_.port != 0 ? fixture.options_.port : unused_port(fixture.options_.address);
        auto launched = fixture.launch();
        if (launched) return fixture;
        if (attempt == attempts - 1 || fixture.log().find("Address already in use") == std::string::npos) {
            return std::unexpected(launched.error());
        }
    }
    return fail("sshd did not start");
}

// Leaves -1 in the source, whose destructor would otherwise stop the server that the new object
// now owns. Returning the local fixture from start relies on this.
SshdFixture::SshdFixture(SshdFixture&& other) noexcept
    : options_(std::move(other.options_)),
      dir_(std::move(other.dir_)),
      user_(std::move(other.user_)),
      port_(other.port_),
      pid_(std::exchange(other.pid_, -1)) {}

// The body runs before the members are destroyed, so sshd has ended by the time dir_, which holds
// its config, keys and log, goes away.
SshdFixture::~SshdFixture() { stop(); }

base::Status SshdFixture::generate_host_keys() {
    for (const auto& type : options_.host_key_types) {
        auto path = dir_.path() / ("host_" + type + "_key");
        // ssh-keygen asks before it overwrites a key, and nobody is there to answer. On the first
        // start there is nothing to remove, which is no error.
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + ".pub");
        std::vector<std::string> args = {"-q", "-t", type, "-N", "", "-C", "fixture-host", "-f", path.string()};
        if (type == "rsa") args.insert(args.begin(), {"-b", "2048"});
        if (auto made = run("ssh-keygen", args); !made) return std::unexpected(made.error());
    }
    return {};
}

// Written anew by every launch, because port_ can differ between attempts. The HostKey paths must
// match the names generate_host_keys uses.
base::Status SshdFixture::write_config() {
    const auto& dir = dir_.path();
    std::string config;
    config += fmt::format("ListenAddress {}:{}\n", options_.address, port_);
    for (const auto& type : options_.host_key_types)
        config += fmt::format("HostKey {}/host_{}_key\n", dir.string(), type);
    config += fmt::format("AuthorizedKeysFile {}/authorized_keys\n", dir.string());
    config += fmt::format("AllowUsers {}\n", user_);
    // StrictModes is off because sshd would otherwise check the owner and mode of authorized_keys
    // and the folders above it, and this one lies under the system's temporary folder. MaxStartups
    // begins to drop 30% of new connections at 200 unauthenticated ones and drops all at 400,
    // which leaves room for parallel tests.
    config +=
        "PidFile none\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "PermitRootLogin no\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        "UseDNS no\n"
        "LogLevel VERBOSE\n"
        "MaxStartups 200:30:400\n"
        "MaxAuthTries 20\n";
    if (options_.forced_command) config += fmt::format("ForceCommand {}/forced-command\n", dir.string());
    // The caller's lines come last. For most keywords sshd keeps the first value it reads, so
    // these add settings rather than replace those above, and a Match block here cannot swallow
    // the general ones.
    for (const auto& line : options_.extra_config) config += line + "\n";
    return write_text(dir / "sshd_config", config, 0644);
}

base::Status SshdFixture::launch() {
    if (auto written = write_config(); !written) return written;
    // spawn_logged appends, so after a restart the log still holds the earlier run's "Server
    // listening on". Searching from the old end, say byte 900, sees only what this sshd writes.
    std::size_t log_offset = log().size();

    std::string config = (dir_.path() / "sshd_config").string();
    if (!base::find_program("/usr/sbin/sshd")) return fail(missing_program_message("sshd"));
    // With -D sshd stays in the foreground, so this pid is the listening server itself and not a
    // parent that leaves at once. With -e it logs to standard error, which goes to sshd.log.
    auto pid = spawn_logged({"/usr/sbin/sshd", "-D", "-e", "-f", config}, environ, dir_.path() / "sshd.log");
    if (!pid) return fail(fmt::format("cannot start sshd: {}", std::strerror(pid.error())));
    // Stored before the wait so that stop, called on a timeout or by the destructor, can reach the
    // child.
    pid_ = *pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find("Server listening on", log_offset) != std::string::npos) return {};
        if (has_exited(pid_)) {
            // has_exited has already reaped the child, and the kernel may give its number to
            // another process. Clearing it keeps stop from signalling a stranger.
            pid_ = -1;
            return fail("sshd exited at start: " + log().substr(log_offset));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return fail("sshd did not report listening: " + log().substr(log_offset));
}

// The old server must be gone first, as it holds the port that launch binds again. The port is
// kept, so there is no second try on another one, and after an error no server is running.
// Authorized keys and the log carry over.
base::Status SshdFixture::restart_with_new_host_keys() {
    stop();
    if (auto keys = generate_host_keys(); !keys) return keys;
    return launch();
}

std::string SshdFixture::host_public_key(const std::string& type) const {
    std::string line = read_file(dir_.path() / ("host_" + type + "_key.pub"));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string SshdFixture::log() const { return read_file(dir_.path() / "sshd.log"); }

// Counts over the whole log, so logins from before a restart are included.
int SshdFixture::accepted_logins() const {
    std::string text = log();
    int count = 0;
    for (std::size_t at = text.find("Accepted publickey"); at != std::string::npos;
         at = text.find("Accepted publickey", at + 1)) {
        ++count;
    }
    return count;
}

void SshdFixture::stop() {
    // Makes a second call harmless and keeps special values away from kill, where 0 means the
    // caller's process group and -1 every process it may signal.
    if (pid_ <= 0) return;
    stop_process(pid_);
    pid_ = -1;
}

namespace {

// The key pair `unencrypted` (in OpenSSH's own form, without a passphrase)
// written again in the form under the passphrase.
base::Result<TestKey> test_key_in_form(const std::filesystem::path& folder, const std::string& name,
                                       const TestKey& unencrypted, TestKeyForm form,
                                       const std::optional<std::string>& passphrase) {
    auto key_path = folder / name;
    if (form == TestKeyForm::putty_v2 || form == TestKeyForm::putty_v3) {
        // Lives to the end of this block, so the passphrase file is still there while puttygen
        // reads it. Without a passphrase puttygen is given /dev/null, an empty file, instead of
        // asking for one.
        auto phrase = passphrase_file(folder, name, passphrase);
        if (!phrase) return std::unexpected(phrase.error());
        std::vector<std::string> convert = {unencrypted.private_key.string(),
                                            "-O",
                                            "private",
                                            "-o",
                                            key_path.string(),
                                            "--ppk-param",
                                            form == TestKeyForm::putty_v2 ? "version=2" : "version=3",
                                            "--new-passphrase",
                                            *phrase ? (*phrase)->path().string() : "/dev/null"};
        if (auto converted = run("puttygen", convert); !converted) return std::unexpected(converted.error());
        // The form changes only how the private half is stored, so the public line stays that of
        // the original pair, its comment included.
        return TestKey{key_path, unencrypted.public_line};
    }
    // ssh-keygen rewrites a key in place, in the form -m names (its own
    // when none), under the new passphrase.
    std::error_code error;
    // Works on a copy, since the rewrite below would otherwise put the shared original under this
    // passphrase, and later calls expect to open it with an empty one.
    std::filesystem::copy_file(unencrypted.private_key, key_path, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return fail("cannot copy " + unencrypted.private_key.string() + ": " + error.message());
    std::vector<std::string> args = {"-q", "-p", "-f", key_path.string(), "-P", "", "-N", passphrase.value_or("")};
    if (form == TestKeyForm::pem) args.insert(args.begin(), {"-m", "PEM"});
    if (form == TestKeyForm::pkcs8) args.insert(args.begin(), {"-m", "PKCS8"});
    if (auto rewritten = run("ssh-keygen", args); !rewritten) return std::unexpected(rewritten.error());
    return TestKey{key_path, unencrypted.public_line};
}

}  // namespace

// Takes one of three ways: openssl for Ed25519 in PKCS#8, ssh-keygen alone for the forms it writes
// itself, and ssh-keygen followed by puttygen for the PuTTY forms. The public line is in
// authorized_keys form in each case.
base::Result<TestKey> make_test_key(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& type, TestKeyForm form,
                                    const std::optional<std::string>& passphrase) {
    auto key_path = folder / name;
    if (type == "ed25519" && form == TestKeyForm::pkcs8) {
        auto phrase = passphrase_file(folder, name, passphrase);
        if (!phrase) return std::unexpected(phrase.error());
        // ssh-keygen writes Ed25519 only in its own format; OpenSSL writes PKCS#8.
        std::vector<std::string> args = {"genpkey", "-algorithm", "ed25519", "-out", key_path.string()};
        if (*phrase) args.insert(args.end(), {"-aes256", "-pass", "file:" + (*phrase)->path().string()});
        if (auto made = run("openssl", args); !made) return std::unexpected(made.error());
        std::vector<std::string> pub = {"pkey", "-in", key_path.string(), "-pubout", "-outform", "DER"};
        if (*phrase) pub.insert(pub.end(), {"-passin", "file:" + (*phrase)->path().string()});
        auto der = run("openssl", pub);
        if (!der) return std::unexpected(der.error());
        if (der->standard_output.size() < 32) return fail("unexpected Ed25519 public key from openssl");
        // The DER form of an Ed25519 public key ends with the 32 raw key bytes, after a header
        // that is not needed here.
        std::string raw = der->standard_output.substr(der->standard_output.size() - 32);
        // An SSH public key is a row of strings, each led by its length in four big-endian bytes:
        // 11 (0x0b) for the type name and 32 (0x20) for the key. That makes 15 + 4 + 32 = 51
        // bytes, or 68 base64 characters. The explicit sizes 15 and 4 are needed because a literal
        // would otherwise end at its first zero byte.
        std::string blob = std::string("\0\0\0\x0bssh-ed25519", 15) + std::string("\0\0\0\x20", 4) + raw;
        return TestKey{key_path, "ssh-ed25519 " + base64(blob) + " " + name};
    }
    if (type == "ed25519" && form == TestKeyForm::pem) return fail("Ed25519 keys have no PEM form of their own");

    bool putty = form == TestKeyForm::putty_v2 || form == TestKeyForm::putty_v3;
    // For a PuTTY form the OpenSSH key is an intermediate under its own name, made without a
    // passphrase; test_key_in_form then applies the passphrase when it writes the final file.
    auto openssh_path = putty ? folder / (name + ".openssh") : key_path;
    std::vector<std::string> args = {"-q",
                                     "-t",
                                     type,
                                     "-C",
                                     name,
                                     "-f",
                                     openssh_path.string(),
                                     "-N",
                                     putty ? std::string() : passphrase.value_or("")};
    if (type == "rsa") args.insert(args.begin(), {"-b", "2048"});
    if (!putty && form == TestKeyForm::pem) args.insert(args.begin(), {"-m", "PEM"});
    if (!putty && form == TestKeyForm::pkcs8) args.insert(args.begin(), {"-m", "PKCS8"});
    if (auto made = run("ssh-keygen", args); !made) return std::unexpected(made.error());
    std::string public_line = read_file(openssh_path.string() + ".pub");
    while (!public_line.empty() && (public_line.back() == '\n' || public_line.back() == '\r')) public_line.pop_back();
    if (putty) return test_key_in_form(folder, name, TestKey{openssh_path, public_line}, form, passphrase);
    return TestKey{key_path, public_line};
}

base::Result<TestKey> TestKeyPairs::make(const std::string& name, const std::string& type, TestKeyForm form,
                                         const std::optional<std::string>& passphrase) {
    // Ed25519 in PKCS#8 gets a new pair on every call, and in PEM the error from make_test_key.
    if (type == "ed25519" && form != TestKeyForm::openssh && form != TestKeyForm::putty_v2 &&
        form != TestKeyForm::putty_v3) {
        return make_test_key(folder_, name, type, form, passphrase);
    }
    auto pair = unencrypted_.find(type);
    if (pair == unencrypted_.end()) {
        // Made once per type: asking for RSA as pem and then as putty_v3 generates one key,
        // "pair-rsa", and converts it twice. It lies in the same folder as the results, so a test
        // must not use such a name for its own key.
        auto made = make_test_key(folder_, "pair-" + type, type, TestKeyForm::openssh, std::nullopt);
        if (!made) return std::unexpected(made.error());
        pair = unencrypted_.emplace(type, *made).first;
    }
    return test_key_in_form(folder_, name, pair->second, form, passphrase);
}

// Listens but does not accept: the kernel completes the handshake for connections waiting in the
// backlog, so a client connects and then reads nothing.
base::Result<MuteSshHost> MuteSshHost::start(const std::string& address) {
    std::uint16_t port = 0;
    int fd = open_listener_socket(address, port);
    if (fd < 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0) ::close(fd);
        return fail("cannot listen on " + address);
    }
    return MuteSshHost(fd, port);
}

// Leaves -1 behind so that the descriptor is closed once, by the new owner.
MuteSshHost::MuteSshHost(MuteSshHost&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

MuteSshHost::~MuteSshHost() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace installer_tests

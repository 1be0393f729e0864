/*
 * Starts a Python SMTP server as a child process, with certificates made by the openssl program,
 * and reads back what it logs. start() fills a temporary folder, launches the script, and polls
 * the server's log until it names its port. That folder carries everything between the two
 * processes: certificates and keys go in, the log and the AUTH events come out. The fixture owns
 * both folder and process, so an early return cleans up through its destructor.
 */
#include "tests/support/smtp_server_fixture.h"

#include <fmt/core.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "commons/base/process.h"
#include "tests/support/spawned_process.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace installer_tests {

namespace base = installer_commons::base;
using base::fail;

namespace {

// The script sits beside this file in the source tree (found through the
// build's definition, not __FILE__, which a compiler cache makes relative).
const std::filesystem::path script_path = std::filesystem::path(INSTALLER_TEST_SUPPORT_DIR) / "smtp_server.py";

// Separates two failures: openssl could not be run, where the runner's error is passed on, and
// openssl ran but did not succeed, where its own error output goes into the message. The exit code
// shows as -1 when there is none.
base::Status run(std::vector<std::string> args) {
    base::Command command;
    command.program = "openssl";
    command.args = std::move(args);
    command.time_limit = std::chrono::seconds(60);
    auto output = base::real_process_runner().run(command);
    if (!output) return std::unexpected(output.error());
    if (!output->success()) {
        return fail(
            fmt::format("openssl failed (exit {}): {}", output->exit_code.value_or(-1), output->standard_error));
    }
    return {};
}

}  // namespace

base::Status make_test_certificates(const std::filesystem::path& dir) {
    auto at = [&](const char* name) { return (dir / name).string(); };
    {
        // The inner scope closes the file, so its text is written out before openssl reads it at
        // the signing step.
        std::ofstream ext(dir / "server.ext");
        ext << "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    }
    // The authority comes first because the last step signs with its key. "-nodes" leaves the key
    // unencrypted, so openssl does not stop to ask for a passphrase.
    if (auto ok = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Installer Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        !ok) {
        return ok;
    }
    if (auto ok = run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       at("server.key"), "-out", at("server.csr"), "-subj", "/CN=localhost"});
        !ok) {
        return ok;
    }
    // The request carries no extensions of its own; the names a client checks come from server.ext
    // here. "-CAcreateserial" makes the serial number file that a new authority does not have yet.
    return run({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
                "-out", at("server.pem"), "-days", "2", "-extfile", at("server.ext")});
}

base::Result<SmtpServerFixture> SmtpServerFixture::start(SmtpServerOptions options) {
    auto dir = base::TempDir::create_in_system_temp("smtp-fixture-");
    if (!dir) return std::unexpected(dir.error());
    // From here on the fixture owns the folder, so each return below removes it unless the fixture
    // itself is handed out.
    SmtpServerFixture fixture(std::move(*dir));
    const auto& folder = fixture.dir_.path();
    if (auto made = make_test_certificates(folder); !made) return std::unexpected(made.error());

    std::vector<std::string> args = {"/usr/bin/python3", script_path.string(), "--events",
                                     (folder / "events.jsonl").string()};
    const char* mode = options.mode == SmtpServerMode::plain      ? "plain"
                       : options.mode == SmtpServerMode::starttls ? "starttls"
                                                                  : "implicit";
    args.insert(args.end(), {"--mode", mode, "--cert", (folder / "server.pem").string(), "--key",
                             (folder / "server.key").string()});
    // Without a user the option is left out, though the password variable is still set, possibly
    // to an empty text.
    if (options.user) args.insert(args.end(), {"--user", *options.user});

    // The password reaches the server through its environment only.
    std::vector<std::string> env;
    // Copies this process's environment without an inherited SMTP_TEST_PASSWORD, so that the one
    // added below is the only entry. The compared prefix, with its '=', is 19 characters long.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "SMTP_TEST_PASSWORD=", 19) != 0) env.emplace_back(*entry);
    }
    env.push_back("SMTP_TEST_PASSWORD=" + options.password);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so they are taken only after its last entry is
    // in; a later push_back could move the strings.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    auto pid = spawn_logged(std::move(args), envp.data(), folder / "server.log");
    if (!pid) return fail(fmt::format("cannot start the SMTP server: {}", std::strerror(pid.error())));
    // Set before the wait, so that the destructor stops the server on the returns that follow.
    fixture.pid_ = *pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = fixture.log();
        // The line counts only once its newline is there, or a half-written port could be read:
        // "listening 40" might be the start of "listening 40213". The word and its space take 10
        // characters, so the number starts at at + 10.
        if (auto at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
            fixture.port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 10)));
            return fixture;
        }
        if (has_exited(fixture.pid_)) {
            // Cleared so that the destructor's stop() does not act on a process that has already
            // ended.
            fixture.pid_ = -1;
            return fail("the SMTP server exited at start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read while the folder still exists, since the log is deleted with the fixture on return.
    std::string text = fixture.log();
    fixture.stop();
    return fail("the SMTP server did not report listening: " + text);
}

// Leaves -1 in the source, whose destructor then stops nothing. Had both kept the number, the
// death of the moved-from fixture would stop the server the new one relies on.
SmtpServerFixture::SmtpServerFixture(SmtpServerFixture&& other) noexcept
    : dir_(std::move(other.dir_)), pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}

SmtpServerFixture::~SmtpServerFixture() { stop(); }

std::string SmtpServerFixture::ca_pem() const { return read_file(dir_.path() / "ca.pem"); }

std::string SmtpServerFixture::log() const { return read_file(dir_.path() / "server.log"); }

std::vector<SmtpAuthEvent> SmtpServerFixture::auth_events() const {
    std::vector<SmtpAuthEvent> events;
    std::istringstream lines(read_file(dir_.path() / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        // A record has five fields separated by tabs: "auth", mechanism, TLS flag, user, result.
        // With PLAIN, 1, alice and 0 after "auth" it becomes a refused PLAIN attempt by alice over
        // TLS. Lines of another shape are passed over, including a last one still being written
        // that has too few fields.
        if (fields.size() != 5 || fields[0] != "auth") continue;
        events.push_back(SmtpAuthEvent{fields[1], fields[2] == "1", fields[3], fields[4] == "1"});
    }
    return events;
}

void SmtpServerFixture::stop() {
    // Covers a server that never started, a moved-from fixture and a second call, all of which
    // have -1 here.
    if (pid_ <= 0) return;
    stop_process(pid_);
    pid_ = -1;
}

}  // namespace installer_tests

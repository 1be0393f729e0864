/*
 * Exercises the mail settings check from its form rules up to whole conversations, against a fake
 * resolver that records the names asked, an in-process scripted server and an SMTP server fixture
 * run in several modes. A scripted test hands an answer function to a server thread, runs the
 * check on its own thread, then compares the returned error with the lines the server recorded.
 * Certificates for the scripted servers are made once and shared, and their authority is passed to
 * the probe as an extra trusted one. Short limits in the scripted options bound how long a silent
 * peer can hold a test.
 */
#include "commons/checks/smtp_validation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/base/mutex.h"
#include "commons/base/owned_fd.h"
#include "commons/checks/public_certificate_authorities.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/smtp_server_fixture.h"

namespace installer_commons::checks {

using config::FieldError;
using config::FieldErrors;
using config::SmtpClientValues;
using config::ValidationResult;
namespace {

using namespace std::chrono_literals;
using installer_tests::FakeResolver;
using installer_tests::SmtpServerFixture;
using installer_tests::SmtpServerMode;
using installer_tests::SmtpServerOptions;

// Holds a non-ASCII letter and a colon, so the tests that decode what the server received also
// show that such bytes arrive unchanged.
constexpr char test_password[] = "pa55-Wörd:secret";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Decodes into a buffer as long as the input, which is enough because four characters yield at
// most three bytes. Input that the decoder rejects gives an empty string, so the caller's
// comparison fails instead of the helper.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return {};
    // The block decoder counts the padding as zero bytes.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    // For example "YWI=" decodes to 3 bytes, the last one a zero that stands for the padding; one
    // "=" brings the length from 3 down to 2 and leaves "ab".
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// The only error of a probe report, under "__all__".
FieldError probe_error(const ValidationResult& result) {
    // ASSERT macros return void and cannot be used in a function with a result, so EXPECT records
    // the failure and an early return of an empty error keeps the code from reading through a
    // null.
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    EXPECT_EQ(result->size(), 1u);
    const auto* errors = result->errors(FieldErrors::all_fields);
    EXPECT_NE(errors, nullptr);
    if (errors == nullptr || errors->size() != 1) return {};
    // Probe errors carry their detail in the message alone, unlike the field errors, which add
    // parameters.
    EXPECT_TRUE(errors->front().params.empty());
    return errors->front();
}

// ----------------------------------------------------------------- field rules

TEST(ValidateSmtpClient, CollectsFieldErrorsWithoutTouchingTheNetwork) {
    SmtpProbeOptions options;
    auto resolver = std::make_shared<FakeResolver>();
    options.resolver = resolver;
    SmtpClientValues values;
    values.host = "";
    values.port = 0;
    values.from = "not an address";
    auto result = validate_smtp_client(values, options);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 3u);
    EXPECT_EQ(*result->errors("host"),
              std::vector<FieldError>{
                  FieldError("Invalid hostname", "Must be a valid hostname").with_param("value", std::string())});
    EXPECT_EQ(*result->errors("port"), std::vector<FieldError>{FieldError("range", "Port must be between 1 and 65535")
                                                                   .with_param("min", std::int64_t{1})
                                                                   .with_param("max", std::int64_t{65535})
                                                                   .with_param("value", std::int64_t{0})});
    EXPECT_EQ(
        *result->errors("from"),
        std::vector<FieldError>{
            FieldError("email", "Must be a valid email address").with_param("value", std::string("not an address"))});

    // One bad field is enough to skip the probe.
    values = SmtpClientValues{};
    // The port keeps its default, which passes the range check, and the sender is sound, so the
    // underscore in the host accounts for the single error.
    values.host = "mail_server.example.com";
    values.from = "noreply@example.com";
    result = validate_smtp_client(values, options);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 1u);
    EXPECT_NE(result->errors("host"), nullptr);

    // A sound form with an existing secret: the secret's settings are the
    // platform's, so the server is not asked.
    values.host = "mail.example.com";
    values.existing_secret = "smtp-settings";
    EXPECT_FALSE(validate_smtp_client(values, options).has_value());
    // One resolver serves all three calls above, so an empty record covers the bad form, the
    // single bad field and the existing secret together.
    EXPECT_TRUE(resolver->asked().empty());
}

// A resolver made without addresses stands for a host name that leads nowhere. The failure comes
// before any connection, yet carries the credentials code, because the probe has one outcome for
// everything that goes wrong in the conversation apart from TLS preparation and NOOP.
TEST(ValidateSmtpClient, UnresolvableHostIsACredentialFailure) {
    SmtpProbeOptions options;
    auto resolver = std::make_shared<FakeResolver>();
    options.resolver = resolver;
    SmtpClientValues values;
    values.host = "mail.example.com";
    values.from = "noreply@example.com";
    FieldError error = probe_error(validate_smtp_client(values, options));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message, "SMTP credential check failed: could not resolve to any address");
    EXPECT_EQ(resolver->asked(), std::vector<std::string>{"mail.example.com"});
}

// The added authority is not PEM text, so the trust list cannot be built. The resolver's empty
// record pins the order of steps: TLS settings are prepared before the host name is looked up.
TEST(ValidateSmtpClient, BrokenTestAuthorityIsATlsInitFailure) {
    SmtpProbeOptions options;
    options.extra_trusted_ca_pem = "not a certificate";
    auto resolver = std::make_shared<FakeResolver>();
    options.resolver = resolver;
    SmtpClientValues values;
    values.host = "mail.example.com";
    values.from = "noreply@example.com";
    values.use_ssl = true;
    FieldError error = probe_error(validate_smtp_client(values, options));
    EXPECT_EQ(error.code, "smtp_tls_init");
    EXPECT_EQ(error.message, "Failed to configure SMTP TLS: the added certificate authority holds no certificate");
    EXPECT_TRUE(resolver->asked().empty()) << "nothing may be sent when TLS cannot be prepared";
}

// Checks only a loose lower bound and the presence of a PEM header, so the list may change freely
// as long as more than 50 authorities remain.
TEST(PublicCertificateAuthorities, TheBuiltInListHoldsWellKnownRoots) {
    EXPECT_GT(public_certificate_authority_count(), 50u);
    EXPECT_NE(public_certificate_authorities_pem().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

// ----------------------------------------------------------- scripted server

struct Received {
    // One line from the client without its CRLF. The flag beside it tells whether a TLS session
    // existed when the line was read, which lets tests tell protected lines from unprotected ones.
    std::string line;
    bool tls = false;
};

// What the scripted server does with one line: reply (possibly nothing),
// then maybe start TLS or hang up.
struct Answer {
    std::string reply;  // sent as is; empty sends nothing
    // Takes effect after the reply has gone out, and is not looked at when the connection is to be
    // closed.
    bool start_tls = false;
    bool close = false;
};

// Tests use designated initialisers to state only what differs from a server that greets at once
// in plain text. The answer function has no default and must be given, since calling an empty
// std::function throws.
struct Script {
    // Without a value the server sends no greeting and goes straight on to wait for lines.
    std::optional<std::string> greeting = "220 scripted ESMTP\r\n";
    bool implicit_tls = false;
    // Called on the server's thread, once for each complete line. Returning nothing has the same
    // effect as an empty answer: no bytes are sent and the connection stays open.
    std::function<std::optional<Answer>(const std::string& line)> answer;
};

// Certificate files shared by the scripted servers of this program.
struct TlsFiles {
    // Owns the directory the servers load their certificate and key from, so it has to outlive
    // them. The authority's PEM is held in memory because the probe takes it as text.
    base::TempDir dir;
    std::string ca_pem;
};

// Aborts the whole program on failure, as no TLS test could give a meaningful result without
// certificates. The PEM is read before the directory object is moved into the result, because the
// path is taken from that object.
TlsFiles make_tls_files() {
    auto dir = base::TempDir::create_in_system_temp("smtp-scripted-tls-");
    if (!dir) std::abort();
    if (!installer_tests::make_test_certificates(dir->path())) std::abort();
    std::string pem = read_text(dir->path() / "ca.pem");
    return TlsFiles{std::move(*dir), std::move(pem)};
}

// Made once per test program and removed when it exits.
const TlsFiles& tls_files() {
    // A local static is initialised on first use and by one thread only. That matters here,
    // because both the test's thread and a server's thread call this function.
    static const TlsFiles files = make_tls_files();
    return files;
}

// A one-connection SMTP server on 127.0.0.1 that follows a script: the
// exact failure cases a real server will not produce on demand.
class ScriptedSmtpServer {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the kernel queues the connection until it is accepted. Port 0 lets the
    // system choose a free port, which is then read back for port(). If listening fails, a test
    // failure is recorded, no thread runs and port() stays 0.
    explicit ScriptedSmtpServer(Script script, const char* address = "127.0.0.1", std::uint16_t port = 0)
        : script_(std::move(script)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << address;
            return;
        }
        socklen_t size = sizeof addr;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses the listener and the script at once. Members
        // declared after the thread are ready too, since the constructor's body runs after all of
        // them are initialised.
        thread_ = std::thread([this] { serve(); });
    }
    // The join must come before the frees, because the server thread uses the TLS session until it
    // returns. That thread notices the stop flag within one 20 ms poll, but a read inside a TLS
    // handshake can hold the join for up to its 5 second limit.
    ~ScriptedSmtpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return port_; }
    // Hands out a copy made under the lock, because the server thread may still be adding lines
    // while the test reads them.
    std::vector<Received> received() const {
        base::MutexLock guard(mutex_);
        return received_;
    }

private:
    // Waits for input; false when the server is being stopped.
    bool wait_readable(int fd) {
        // Waits in slices of 20 ms so that a stop is seen soon. A hang-up or socket error also
        // makes poll return above zero, and the read that follows then reports it.
        while (!stop_) {
            // OpenSSL may already hold decrypted bytes that the last read did not take. Polling
            // the socket cannot see those, so without this test the server could wait for input it
            // already has.
            if (ssl_ && SSL_pending(ssl_) > 0) return true;
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) return true;
        }
        return false;
    }

    // Uses TLS once a session exists and the bare socket before that. Empty text counts as a
    // success without sending, which is how a script stays silent. On the plain path MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE.
    bool send(int fd, const std::string& text) {
        if (text.empty()) return true;
        if (ssl_) return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0;
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Sets the session member before the handshake, so from here on reads and writes go through
    // TLS. The result is true only when the handshake succeeded, and the callers end the
    // conversation otherwise. Context and session stay in members and are freed by the destructor.
    bool start_tls(int fd) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        const auto& files = tls_files();
        SSL_CTX_use_certificate_chain_file(ctx_, (files.dir.path() / "server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, (files.dir.path() / "server.key").c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd);
        // The client's handshake has its own limit; a failed one ends the
        // conversation here.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return SSL_accept(ssl_) == 1;
    }

    // Runs on the server's thread: takes one connection, then handles lines until the peer closes,
    // the script hangs up or the server is stopped. The listener is polled instead of blocking in
    // accept, so that a test whose client never connects can still finish.
    void serve() {
        int fd = -1;
        while (!stop_) {
            pollfd entry{listener_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) {
                fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                break;
            }
        }
        // Still -1 when the server was stopped before a client came, or when accept4 failed.
        if (fd < 0) return;
        // Closes the socket on each way out of this function. The TLS session only borrows the
        // descriptor through SSL_set_fd, so freeing the session later does not close it a second
        // time.
        base::OwnedFd connection(fd);
        if (script_.implicit_tls && !start_tls(fd)) return;
        if (script_.greeting && !send(fd, *script_.greeting)) return;
        // Kept across reads, since TCP has no line boundaries: one read may bring part of a line
        // or several lines.
        std::string buffer;
        while (wait_readable(fd)) {
            char chunk[4096];
            int got = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
            if (got <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(got));
            // For example "NOOP\r\nQU" gives the line "NOOP", and "QU" stays in the buffer until
            // the rest arrives.
            for (auto end = buffer.find("\r\n"); end != std::string::npos; end = buffer.find("\r\n")) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                {
                    // The line is recorded before it is answered, so once the client has a reply,
                    // the line is certain to be in received(). The inner block gives the lock back
                    // before the script runs.
                    base::MutexLock guard(mutex_);
                    received_.push_back({line, ssl_ != nullptr});
                }
                auto answer = script_.answer(line);
                if (!answer) continue;
                // The reply has to go first. The 220 to STARTTLS must travel in plain text, and it
                // does because the session is not yet set while it is sent.
                if (!send(fd, answer->reply) || answer->close) return;
                if (answer->start_tls && !start_tls(fd)) return;
            }
        }
    }

    Script script_;
    base::OwnedFd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because the destructor sets it on the test's thread while the server thread keeps
    // reading it.
    std::atomic<bool> stop_{false};
    SSL_CTX* ctx_ = nullptr;
    // Null until TLS starts, and being set is what switches reading, writing and the recorded flag
    // over to TLS. Only the server thread touches it while running, and the destructor does so
    // after the join, so it needs no lock.
    SSL* ssl_ = nullptr;
    mutable base::Mutex mutex_;
    std::vector<Received> received_ INSTALLER_GUARDED_BY(mutex_);
};

// A well-behaved server offering the given EHLO keywords; `override` answers
// first when it has an answer for a line.
std::function<std::optional<Answer>(const std::string&)> well_behaved(
    std::vector<std::string> keywords, std::function<std::optional<Answer>(const std::string&)> override = nullptr) {
    // Tracks where an AUTH LOGIN exchange stands: 0 for none, 1 while waiting for the user name, 2
    // while waiting for the password. It sits behind a shared pointer because the lambda is not
    // mutable and std::function may copy it; the copies must agree on the stage.
    auto login_stage = std::make_shared<int>(0);
    return [keywords, override, login_stage](const std::string& line) -> std::optional<Answer> {
        if (override) {
            // Asked even in the middle of a LOGIN exchange. An answer given there leaves the stage
            // as it was.
            if (auto answer = override(line)) return answer;
        }
        // The stage is tested before the commands, because the two lines after AUTH LOGIN are bare
        // base64 and would otherwise get the 500 reply. Their content is not looked at, so
        // whatever the client sends is accepted.
        if (*login_stage == 1) {
            *login_stage = 2;
            return Answer{"334 UGFzc3dvcmQ6\r\n"};
        }
        if (*login_stage == 2) {
            *login_stage = 0;
            return Answer{"235 2.7.0 Authentication successful\r\n"};
        }
        // The reply does not depend on earlier lines, so a second EHLO after the TLS upgrade gets
        // the same keywords, STARTTLS included.
        if (line.rfind("EHLO ", 0) == 0) {
            std::string text;
            // A hyphen after the code says that more lines follow, a space marks the last one. The
            // single keyword "AUTH PLAIN" gives "250-scripted" and then "250 AUTH PLAIN"; without
            // keywords, "250 scripted" is the whole reply.
            text += keywords.empty() ? "250 scripted\r\n" : "250-scripted\r\n";
            for (std::size_t i = 0; i < keywords.size(); ++i) {
                text += (i + 1 == keywords.size() ? "250 " : "250-") + keywords[i] + "\r\n";
            }
            return Answer{text};
        }
        if (line == "STARTTLS") return Answer{"220 2.0.0 Ready to start TLS\r\n", true};
        if (line.rfind("AUTH PLAIN ", 0) == 0) return Answer{"235 2.7.0 Authentication successful\r\n"};
        if (line == "AUTH LOGIN") {
            *login_stage = 1;
            return Answer{"334 VXNlcm5hbWU6\r\n"};
        }
        if (line == "NOOP") return Answer{"250 2.0.0 OK\r\n"};
        if (line == "QUIT") return Answer{"221 2.0.0 Bye\r\n", false, true};
        return Answer{"500 5.5.2 unknown command\r\n"};
    };
}

// The host is a name, since TLS compares it with the server's certificate; the resolver from
// scripted_options() leads it to 127.0.0.1. Credentials and TLS are left for each test to add.
SmtpClientValues scripted_values(std::uint16_t port) {
    SmtpClientValues values;
    values.host = "localhost";
    values.port = port;
    values.from = "noreply@example.com";
    return values;
}

SmtpProbeOptions scripted_options() {
    SmtpProbeOptions options;
    options.connect_limit = 2s;
    // This is how long a test waits when the script stays silent. The greeting time-out test
    // expects "timed out after 500ms", so the two must change together.
    options.io_limit = 500ms;
    options.resolver = std::make_shared<FakeResolver>(std::vector<std::string>{"127.0.0.1"});
    // The scripted server's certificate comes from an authority made for the tests, so a TLS
    // handshake with it would fail without this.
    options.extra_trusted_ca_pem = tls_files().ca_pem;
    return options;
}

// Drops the TLS flags so that a whole conversation can be compared with a plain list.
std::vector<std::string> lines_of(const std::vector<Received>& received) {
    std::vector<std::string> out;
    for (const auto& entry : received) out.push_back(entry.line);
    return out;
}

// Compares only the start of the line, so "AUTH PLAIN" with its argument counts as well as "AUTH
// LOGIN".
bool any_auth(const std::vector<Received>& received) {
    for (const auto& entry : received) {
        if (entry.line.rfind("AUTH", 0) == 0) return true;
    }
    return false;
}

// All three lines are certain to be there when compared: the check passes only after the reply to
// QUIT, and the server records a line before it answers.
TEST(SmtpProbe, PlainConversationWithoutCredentials) {
    ScriptedSmtpServer server({.answer = well_behaved({"SIZE 1000", "AUTH PLAIN LOGIN", "STARTTLS"})});
    EXPECT_FALSE(validate_smtp_client(scripted_values(server.port()), scripted_options()).has_value());
    // No STARTTLS without credentials, and the hello names the loopback literal.
    EXPECT_EQ(lines_of(server.received()), (std::vector<std::string>{"EHLO [127.0.0.1]", "NOOP", "QUIT"}));
}

TEST(SmtpProbe, ADottedAddressHostIsUsedAsIs) {
    // The empty keyword list also shows that a one-line EHLO reply is enough when there are no
    // credentials.
    ScriptedSmtpServer server({.answer = well_behaved({})});
    SmtpClientValues values = scripted_values(server.port());
    values.host = "127.0.0.1";
    SmtpProbeOptions options = scripted_options();
    options.resolver = nullptr;  // the system's resolver, given a literal
    EXPECT_FALSE(validate_smtp_client(values, options).has_value());
}

// The connection itself succeeds and then nothing arrives, so the limit that runs out is the one
// for reading a reply: the message names 500ms, not the 2 seconds allowed for connecting.
TEST(SmtpProbe, GreetingThatNeverComes) {
    ScriptedSmtpServer server({.greeting = std::nullopt, .answer = well_behaved({})});
    FieldError error = probe_error(validate_smtp_client(scripted_values(server.port()), scripted_options()));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message,
              "SMTP credential check failed: no greeting from the server: timed out after 500ms waiting for the "
              "server's reply");
}

// The server's own reply is passed on in the message, without its line ending, so the reader sees
// the reason the server gave.
TEST(SmtpProbe, NegativeGreeting) {
    ScriptedSmtpServer server({.greeting = "554 5.3.2 not now\r\n", .answer = well_behaved({})});
    FieldError error = probe_error(validate_smtp_client(scripted_values(server.port()), scripted_options()));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message, "SMTP credential check failed: the server's greeting was negative: 554 5.3.2 not now");
}

TEST(SmtpProbe, NoopRejectedOrUnansweredIsARefusedConnection) {
    // The first round gives a negative reply; the second gives none and runs into the read limit.
    // Both must end in the same fixed message.
    for (const char* reply : {"502 5.5.1 NOOP not implemented\r\n", ""}) {
        ScriptedSmtpServer server(
            {.answer = well_behaved({}, [reply](const std::string& line) -> std::optional<Answer> {
                 if (line == "NOOP") return Answer{reply};
                 return std::nullopt;
             })});
        FieldError error = probe_error(validate_smtp_client(scripted_values(server.port()), scripted_options()));
        EXPECT_EQ(error.code, "smtp_connection") << reply;
        EXPECT_EQ(error.message, "SMTP server refused the connection");
        // The probe still says goodbye after NOOP has gone wrong, and here the server answers that
        // QUIT, so the refused NOOP is what gets reported.
        EXPECT_EQ(lines_of(server.received()).back(), "QUIT");
    }
}

TEST(SmtpProbe, QuitThatFailsIsACredentialFailure) {
    // Each step up to NOOP succeeds, and then the server hangs up without answering QUIT. That
    // alone fails the check, under the credentials code and not the connection one.
    ScriptedSmtpServer server({.answer = well_behaved({}, [](const std::string& line) -> std::optional<Answer> {
                                   if (line == "QUIT") return Answer{"", false, true};
                                   return std::nullopt;
                               })});
    FieldError error = probe_error(validate_smtp_client(scripted_values(server.port()), scripted_options()));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message, "SMTP credential check failed: QUIT failed: the server closed the connection");
}

// Writing to a TLS connection the server has dropped must fail the step,
// not end the process with SIGPIPE.
TEST(SmtpProbe, ServerHangingUpOverTlsIsACredentialFailure) {
    ScriptedSmtpServer server(
        {.implicit_tls = true, .answer = well_behaved({}, [](const std::string& line) -> std::optional<Answer> {
                                   if (line == "NOOP") return Answer{"", false, true};
                                   return std::nullopt;
                               })});
    SmtpClientValues values = scripted_values(server.port());
    values.use_ssl = true;
    // The server drops the connection at NOOP, yet the error speaks of QUIT: when both fail, the
    // failed QUIT decides the outcome. With a rejected NOOP and a working QUIT the code is
    // "smtp_connection" instead. Only the start of the message is compared, leaving the cause
    // open.
    FieldError error = probe_error(validate_smtp_client(values, scripted_options()));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message->rfind("SMTP credential check failed: QUIT failed: ", 0), 0u) << *error.message;
}

TEST(SmtpProbe, RefusedConnectionNamesTheAddress) {
    auto closed = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    const std::uint16_t port = closed->port();
    // The expected text contains the system's wording and number for ECONNREFUSED, which is 111 on
    // Linux, so this comparison is tied to that platform.
    FieldError error = probe_error(validate_smtp_client(scripted_values(port), scripted_options()));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message, "SMTP credential check failed: could not connect to 127.0.0.1:" + std::to_string(port) +
                                 ": Connection refused (os error 111)");
}

// Each address gets its own limit: one that never answers is given up on and
// the next one is tried.
TEST(SmtpProbe, AnAddressThatNeverAnswersIsLeftForTheNext) {
    // A listener whose queue is full drops further connection requests, so
    // connecting to it hangs. It takes the server's port on 127.0.0.2, where
    // another program may hold it: a few servers are tried.
    std::optional<ScriptedSmtpServer> server;
    base::OwnedFd blackhole;
    sockaddr_in addr{};
    for (int attempt = 0; attempt < 5 && !blackhole; ++attempt) {
        // Ends the previous server, joining its thread, and starts one on a newly chosen port. The
        // same port is needed on both addresses, because the probe is given one port for all the
        // addresses of a host.
        server.emplace(Script{.answer = well_behaved({})});
        base::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->port());
        ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
        // A successful bind keeps the socket and ends the loop. Otherwise the socket closes at the
        // end of this turn and another port is tried.
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) blackhole = std::move(socket);
    }
    ASSERT_TRUE(blackhole) << "no port of 127.0.0.1 was free on 127.0.0.2";
    ASSERT_EQ(::listen(blackhole.get(), 0), 0);
    std::vector<base::OwnedFd> fillers;
    // Linux still queues a connection with a backlog of 0, so these take up the room before the
    // probe comes. They are non-blocking because a connect that gets no answer would hold up the
    // test, and the vector keeps them open while the check runs.
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }

    SmtpProbeOptions options = scripted_options();
    options.connect_limit = 300ms;
    // The silent address comes first, so the check can pass only by giving up on it after 300 ms
    // and going on to the second.
    options.resolver = std::make_shared<FakeResolver>(std::vector<std::string>{"127.0.0.2", "127.0.0.1"});
    // Must exist before the check runs. The check passes, so the log is the only place where the
    // time-out of the first address shows, and exactly one match means that address was tried
    // once.
    base::log::CaptureSink capture;
    EXPECT_FALSE(validate_smtp_client(scripted_values(server->port()), options).has_value());
    EXPECT_EQ(
        capture.matching("could not connect to 127.0.0.2:" + std::to_string(server->port()) + ": timed out after 300ms")
            .size(),
        1u);
}

TEST(SmtpProbe, CredentialsAreNeverSentWithoutTls) {
    ScriptedSmtpServer server({.answer = well_behaved({"AUTH PLAIN LOGIN"})});
    SmtpClientValues values = scripted_values(server.port());
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    FieldError error = probe_error(validate_smtp_client(values, scripted_options()));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message,
              "SMTP credential check failed: the server does not offer STARTTLS, so the user name and password were "
              "not sent over an unencrypted connection; turn on useSsl or use a server that offers STARTTLS");
    // The error text alone would not prove that nothing secret went out; the lines the server
    // recorded do.
    EXPECT_FALSE(any_auth(server.received()));
}

TEST(SmtpProbe, StarttlsUpgradeComesBeforeAuthPlain) {
    ScriptedSmtpServer server({.answer = well_behaved({"AUTH LOGIN PLAIN", "STARTTLS"})});
    SmtpClientValues values = scripted_values(server.port());
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    base::log::CaptureSink capture;
    EXPECT_FALSE(validate_smtp_client(values, scripted_options()).has_value());

    auto received = server.received();
    // The six lines are EHLO, STARTTLS, EHLO, AUTH PLAIN, NOOP and QUIT. EHLO comes twice because
    // SMTP requires a client to forget what the server offered before TLS and to ask again over
    // the protected connection.
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[0].line, "EHLO [127.0.0.1]");
    EXPECT_EQ(received[1].line, "STARTTLS");
    EXPECT_FALSE(received[1].tls);
    EXPECT_EQ(received[2].line, "EHLO [127.0.0.1]");
    EXPECT_TRUE(received[2].tls);
    ASSERT_EQ(received[3].line.rfind("AUTH PLAIN ", 0), 0u);
    EXPECT_TRUE(received[3].tls);
    // "AUTH PLAIN " is 11 characters long, and the rest is base64 of an empty identity, a zero
    // byte, the user name, a zero byte and the password. The explicit length 8 (1 + 6 + 1) keeps
    // the zero bytes, at which a plain C string would end.
    EXPECT_EQ(base64_decode(received[3].line.substr(11)), std::string("\0mailer\0", 8) + test_password);
    EXPECT_EQ(received[4].line, "NOOP");
    EXPECT_EQ(received[5].line, "QUIT");
    // Searches what was logged during the whole conversation, since a password written to a log
    // would outlive the check.
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.text.find(test_password), std::string::npos) << record.text;
    }
}

TEST(SmtpProbe, LoginWhenPlainIsNotOffered) {
    ScriptedSmtpServer server({.implicit_tls = true, .answer = well_behaved({"AUTH LOGIN"})});
    SmtpClientValues values = scripted_values(server.port());
    values.use_ssl = true;
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    EXPECT_FALSE(validate_smtp_client(values, scripted_options()).has_value());
    auto lines = lines_of(server.received());
    // The lines are EHLO, AUTH LOGIN, user name, password, NOOP and QUIT. LOGIN sends the two
    // values as separate base64 lines, each in answer to a 334 reply, so they are decoded one by
    // one.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "AUTH LOGIN");
    EXPECT_EQ(base64_decode(lines[2]), "mailer");
    EXPECT_EQ(base64_decode(lines[3]), test_password);
    // With implicit TLS the handshake comes before the greeting, so even the first EHLO must be
    // marked as protected.
    for (const auto& entry : server.received()) EXPECT_TRUE(entry.tls);
}

TEST(SmtpProbe, EmptyUserWithPasswordStillAuthenticates) {
    ScriptedSmtpServer server({.implicit_tls = true, .answer = well_behaved({"AUTH PLAIN"})});
    SmtpClientValues values = scripted_values(server.port());
    values.use_ssl = true;
    // The user name stays empty on purpose: a password alone must count as credentials and not
    // lead to the conversation without authentication.
    values.password = base::SecretText("only-a-password");
    EXPECT_FALSE(validate_smtp_client(values, scripted_options()).has_value());
    auto lines = lines_of(server.received());
    ASSERT_GE(lines.size(), 2u);
    ASSERT_EQ(lines[1].rfind("AUTH PLAIN ", 0), 0u);
    // The 17 bytes are two zero bytes and the 15 characters of the password; with both identity
    // and user name empty, the two separators stand side by side.
    EXPECT_EQ(base64_decode(lines[1].substr(11)), std::string("\0\0only-a-password", 17));
}

TEST(SmtpProbe, AuthenticationFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> keywords;
        std::function<std::optional<Answer>(const std::string&)> override;
        std::string message;
    };
    // The last two cases differ in the EHLO reply: one has an AUTH line naming only mechanisms the
    // probe does not use, the other has no AUTH line. Both must give the same message.
    const Case cases[] = {
        {"refused",
         {"AUTH PLAIN"},
         [](const std::string& line) -> std::optional<Answer> {
             // Matches the start of the line, so the login is refused whatever credentials it
             // carries.
             if (line.rfind("AUTH", 0) == 0) return Answer{"535 5.7.8 Authentication credentials invalid\r\n"};
             return std::nullopt;
         },
         "authentication failed: 535 5.7.8 Authentication credentials invalid"},
        {"no usable mechanism",
         {"AUTH CRAM-MD5 XOAUTH2"},
         nullptr,
         "the server offers neither PLAIN nor LOGIN authentication"},
        {"no AUTH at all", {"SIZE 1000"}, nullptr, "the server offers neither PLAIN nor LOGIN authentication"},
    };
    for (const auto& c : cases) {
        // TLS from the start keeps the missing STARTTLS offer from being the error, so that
        // authentication is the step that fails.
        ScriptedSmtpServer server({.implicit_tls = true, .answer = well_behaved(c.keywords, c.override)});
        SmtpClientValues values = scripted_values(server.port());
        values.use_ssl = true;
        values.username = "mailer";
        values.password = base::SecretText(test_password);
        FieldError error = probe_error(validate_smtp_client(values, scripted_options()));
        EXPECT_EQ(error.code, "smtp_credentials") << c.name;
        EXPECT_EQ(error.message, "SMTP credential check failed: " + c.message) << c.name;
    }
}

// Bytes the server sends after its STARTTLS reply arrived unprotected and must
// not be taken as part of the encrypted conversation.
TEST(SmtpProbe, DataInjectedAfterStarttlsReplyIsRejected) {
    ScriptedSmtpServer server(
        {.answer = well_behaved({"STARTTLS", "AUTH PLAIN"}, [](const std::string& line) -> std::optional<Answer> {
             if (line == "STARTTLS") {
                 // Both lines leave in one plain-text write before the handshake begins, so the
                 // second one reaches the client outside TLS although it looks like a normal
                 // reply.
                 return Answer{"220 go ahead\r\n250 injected\r\n", true};
             }
             return std::nullopt;
         })});
    SmtpClientValues values = scripted_values(server.port());
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    FieldError error = probe_error(validate_smtp_client(values, scripted_options()));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message, "SMTP credential check failed: the server sent unexpected data before the TLS handshake");
    // The user name and password were set, so this shows that the probe stopped before using them.
    EXPECT_FALSE(any_auth(server.received()));
}

// ----------------------------------------------------------- a real server

class RealSmtpServer : public ::testing::Test {
protected:
    // Returns the fixture by value, which leaves no way to hand back a failed start, so the reason
    // is recorded and the program ends. The password is passed on even when no user is named.
    static SmtpServerFixture start(SmtpServerMode mode, std::optional<std::string> user = std::nullopt) {
        auto server = SmtpServerFixture::start({mode, std::move(user), test_password});
        if (!server) {
            ADD_FAILURE() << server.error().report_text();
            std::abort();
        }
        return std::move(*server);
    }

    static SmtpClientValues values_for(const SmtpServerFixture& server) {
        SmtpClientValues values;
        values.host = "localhost";  // the system's resolver, and the name on the certificate
        values.port = server.port();
        values.from = "noreply@localhost";
        return values;
    }

    // Keeps the default 10 second limits and the system's resolver, unlike scripted_options().
    // Only the fixture's own authority is added, without which its certificate would not be
    // trusted.
    static SmtpProbeOptions options_for(const SmtpServerFixture& server) {
        SmtpProbeOptions options;
        options.extra_trusted_ca_pem = server.ca_pem();
        return options;
    }
};

TEST_F(RealSmtpServer, StarttlsThenAuthenticates) {
    auto server = start(SmtpServerMode::starttls, "mailer");
    SmtpClientValues values = values_for(server);
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    EXPECT_FALSE(validate_smtp_client(values, options_for(server)).has_value()) << server.log();
    auto events = server.auth_events();
    // One event means the probe logged in once. Its TLS flag shows that the upgrade came before
    // the login, although the connection began in plain text.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mechanism, "PLAIN");
    EXPECT_TRUE(events[0].tls);
    EXPECT_TRUE(events[0].ok);
}

TEST_F(RealSmtpServer, ImplicitTlsThenAuthenticates) {
    auto server = start(SmtpServerMode::implicit_tls, "mailer");
    SmtpClientValues values = values_for(server);
    // Encrypts the connection from its first byte, so the login is protected without a STARTTLS
    // step.
    values.use_ssl = true;
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    EXPECT_FALSE(validate_smtp_client(values, options_for(server)).has_value()) << server.log();
    auto events = server.auth_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].tls);
    EXPECT_TRUE(events[0].ok);
}

TEST_F(RealSmtpServer, WrongPasswordIsRefused) {
    auto server = start(SmtpServerMode::starttls, "mailer");
    SmtpClientValues values = values_for(server);
    values.username = "mailer";
    values.password = base::SecretText("wrong");
    FieldError error = probe_error(validate_smtp_client(values, options_for(server)));
    EXPECT_EQ(error.code, "smtp_credentials");
    // The comparison ends after the 535 code, leaving the server free in how it words the refusal.
    EXPECT_EQ(error.message->rfind("SMTP credential check failed: authentication failed: 535", 0), 0u)
        << *error.message;
}

TEST_F(RealSmtpServer, PlainServerWithoutCredentialsPasses) {
    // With nothing secret to send, a connection without TLS is enough. The same mode fails in the
    // next test, where credentials are added.
    auto server = start(SmtpServerMode::plain);
    EXPECT_FALSE(validate_smtp_client(values_for(server), options_for(server)).has_value()) << server.log();
}

TEST_F(RealSmtpServer, PlainServerNeverSeesTheCredentials) {
    auto server = start(SmtpServerMode::plain, "mailer");
    SmtpClientValues values = values_for(server);
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    FieldError error = probe_error(validate_smtp_client(values, options_for(server)));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_NE(error.message->find("does not offer STARTTLS"), std::string::npos) << *error.message;
    // The server's own record of login attempts confirms the error message from the other side of
    // the connection.
    EXPECT_TRUE(server.auth_events().empty());
}

TEST_F(RealSmtpServer, ImplicitTlsAgainstAStarttlsPortFailsTheHandshake) {
    auto server = start(SmtpServerMode::starttls, "mailer");
    SmtpClientValues values = values_for(server);
    // The client opens with a TLS hello while the server on this port speaks plain SMTP first, so
    // the handshake cannot succeed and no login is attempted.
    values.use_ssl = true;
    values.username = "mailer";
    values.password = base::SecretText(test_password);
    FieldError error = probe_error(validate_smtp_client(values, options_for(server)));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message->rfind("SMTP credential check failed: TLS handshake failed: ", 0), 0u) << *error.message;
    EXPECT_TRUE(server.auth_events().empty());
}

TEST_F(RealSmtpServer, CertificateOutsideTheBuiltInListIsNotTrusted) {
    auto server = start(SmtpServerMode::implicit_tls);
    SmtpClientValues values = values_for(server);
    values.use_ssl = true;
    // Default options leave out the fixture's authority, so its certificate chains to nothing the
    // probe trusts. The reason in brackets is not compared, only the text before it.
    FieldError error = probe_error(validate_smtp_client(values, SmtpProbeOptions{}));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message->rfind("SMTP credential check failed: TLS handshake failed: the server's certificate is "
                                   "not trusted (",
                                   0),
              0u)
        << *error.message;
}

TEST_F(RealSmtpServer, CertificateForAnotherNameIsNotAccepted) {
    auto server = start(SmtpServerMode::implicit_tls);
    SmtpClientValues values = values_for(server);
    values.use_ssl = true;
    values.host = "mail.example.com";  // reached on loopback, but not a name of the certificate
    SmtpProbeOptions options = options_for(server);
    // The fixture's authority is trusted here, so the name is the only thing wrong. The
    // certificate has to be compared with the host that was asked for, not with the address that
    // was reached.
    options.resolver = std::make_shared<FakeResolver>(std::vector<std::string>{"127.0.0.1"});
    FieldError error = probe_error(validate_smtp_client(values, options));
    EXPECT_EQ(error.code, "smtp_credentials");
    EXPECT_EQ(error.message,
              "SMTP credential check failed: TLS handshake failed: the server's certificate is not trusted "
              "(hostname mismatch)");
}

}  // namespace
}  // namespace installer_commons::checks

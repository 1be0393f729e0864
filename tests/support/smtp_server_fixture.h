#pragma once
// A real SMTP server for tests: Debian's aiosmtpd (tests/support/
// smtp_server.py) on a loopback port, plain, with STARTTLS or with TLS from
// the first byte, on a certificate for "localhost" and 127.0.0.1 issued by a
// certificate authority made for the fixture alone. It is stopped by its pid
// when its owner goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/files.h"

namespace installer_tests {

// A throwaway certificate authority and a server certificate it issued for
// "localhost" and 127.0.0.1, written into `dir` as ca.pem, server.pem and
// server.key (all PEM).
installer_commons::base::Status make_test_certificates(const std::filesystem::path& dir);

enum class SmtpServerMode { plain, starttls, implicit_tls };

struct SmtpServerOptions {
    SmtpServerMode mode = SmtpServerMode::plain;
    // With a user, AUTH PLAIN and LOGIN are offered (over the plain
    // connection too in plain mode) and checked against this pair.
    std::optional<std::string> user;
    std::string password;
};

// One AUTH attempt the server saw.
struct SmtpAuthEvent {
    std::string mechanism;
    bool tls = false;
    std::string user;
    bool ok = false;
};

class SmtpServerFixture {
public:
    static installer_commons::base::Result<SmtpServerFixture> start(SmtpServerOptions options);

    SmtpServerFixture(SmtpServerFixture&& other) noexcept;
    SmtpServerFixture& operator=(SmtpServerFixture&&) = delete;
    ~SmtpServerFixture();

    std::uint16_t port() const { return port_; }
    // The PEM of the authority that issued the server's certificate.
    std::string ca_pem() const;
    std::vector<SmtpAuthEvent> auth_events() const;
    // The server's own output.
    std::string log() const;

    void stop();

private:
    SmtpServerFixture(installer_commons::base::TempDir dir) : dir_(std::move(dir)) {}

    installer_commons::base::TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace installer_tests

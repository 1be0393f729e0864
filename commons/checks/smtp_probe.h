#pragma once
// The live check of the platform's mail server: one SMTP conversation that
// proves the server answers and accepts the credentials, then says goodbye.
// No mail is sent.
//
// The conversation: connect (each resolved address in turn), implicit TLS
// when `useSsl` is set, the greeting, "EHLO [127.0.0.1]", authentication with
// PLAIN or else LOGIN when credentials are given, NOOP, QUIT. Credentials are
// only ever sent over TLS: without `useSsl` the connection is upgraded with
// STARTTLS first, and a server that does not offer it fails the check before
// anything secret is sent. A server certificate must chain to the built-in
// list of public authorities and match the host.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "commons/checks/resolver.h"
#include "commons/config/platform_core.h"

namespace installer_commons::checks {

struct SmtpProbeOptions {
    // Per connect attempt (each address of the host) and for the name lookup.
    std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
    // Per write and per read of one whole reply of the server.
    std::chrono::milliseconds io_limit{std::chrono::seconds(10)};

    // The addresses (numeric texts) to try for the host, in order. Null: the
    // system's resolver under connect_limit.
    std::shared_ptr<const Resolver> resolver;

    // Test seam: one more certificate authority (PEM) trusted beside the
    // built-in list, so tests can run a TLS server with a certificate of
    // their own. Never set by the program.
    std::string extra_trusted_ca_pem;
};

enum class SmtpProbeOutcome {
    passed,
    tls_init_failed,     // the TLS settings could not be prepared; nothing was sent
    credentials_failed,  // connecting, TLS, greeting, authenticating or QUIT failed
    noop_refused,        // no positive answer to NOOP (a time-out included)
};

struct SmtpProbeResult {
    SmtpProbeOutcome outcome = SmtpProbeOutcome::passed;
    std::string error_text;  // for tls_init_failed and credentials_failed
};

// Blocks the calling thread for the whole conversation.
SmtpProbeResult probe_smtp_server(const config::SmtpClientValues& values, const SmtpProbeOptions& options = {});

}  // namespace installer_commons::checks

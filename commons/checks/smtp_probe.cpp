/*
 * Checks a mail server by holding one short SMTP conversation with it: connect, greeting, EHLO,
 * optional login, NOOP and QUIT. probe_smtp_server prepares a TLS context when one may be needed,
 * lets converse drive the steps and maps the result to an outcome. Connection carries the bytes
 * over a non-blocking socket, first plain and, once start_tls succeeds, through TLS, with poll
 * waits held to a deadline. Steps must keep their order, since each reply is read from the same
 * buffer and login relies on the extensions announced in the latest EHLO. Failures travel upwards
 * as texts, gaining the name of the step on the way.
 */
#include "commons/checks/smtp_probe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/secret_text.h"
#include "commons/base/sigpipe_block.h"
#include "commons/checks/public_certificate_authorities.h"
#include "commons/config/domain_validation.h"

namespace installer_commons::checks {

using config::SmtpClientValues;
using config::validate_ip_address;
namespace {

namespace log = base::log;

constexpr std::string_view smtp_log_target = "installer_commons::config::smtp_probe";
// The extended hello names the client by the loopback address literal: the
// check has no name of its own to offer, and servers accept a literal.
constexpr std::string_view hello_command = "EHLO [127.0.0.1]";
// A reply longer than this is not an SMTP server talking.
constexpr std::size_t max_reply_bytes = 64 * 1024;

using Clock = std::chrono::steady_clock;
// The error side is a text fit for a message; callers put the failed step in front of it.
template <typename T>
using Outcome = std::expected<T, std::string>;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::string limit_text(std::chrono::milliseconds limit) { return base::debug_duration(limit); }

// The reason of the newest OpenSSL error, the queue cleared.
std::string openssl_error_text(std::string_view fallback) {
    // Peeking leaves the queue as it is; the clearing below empties it on each path, so an old
    // entry cannot distort a later SSL_get_error.
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) {
            text = reason;
        } else {
            char buffer[256];
            // Codes without a reason text still give a message: OpenSSL formats the number itself
            // and cuts it to the buffer.
            ERR_error_string_n(code, buffer, sizeof buffer);
            text = buffer;
        }
    }
    ERR_clear_error();
    return text.empty() ? std::string(fallback) : text;
}

// Adds every certificate of a PEM text to the store; answers how many.
Outcome<int> add_pem_certificates(X509_STORE* store, std::string_view pem) {
    // The BIO reads the text in place instead of copying it, so the text must stay alive until the
    // loop is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::unexpected(openssl_error_text("out of memory"));
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        int ok = X509_STORE_add_cert(store, certificate);
        // The store takes a reference of its own, so this one is released whether or not the add
        // worked.
        X509_free(certificate);
        if (ok != 1) return std::unexpected(openssl_error_text("could not add a certificate authority"));
        ++added;
    }
    // The loop ends on the "no start line" of the end of the text.
    ERR_clear_error();
    return added;
}

// Builds a client context that verifies servers. Any failure along the way, an empty authority
// list included, yields an error rather than a context that trusts less or more than intended.
Outcome<SslCtxPtr> make_tls_context(const SmtpProbeOptions& options) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected(openssl_error_text("could not create the TLS context"));
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return std::unexpected(openssl_error_text("could not require TLS 1.2 or later"));
    }
    // Only the built-in list (and a test's own authority): never the
    // machine's store, so the same servers pass on every machine.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected(openssl_error_text("out of memory"));
    // The context owns the store from here on, so the early returns below release it together with
    // the context. The raw pointer stays usable as long as the context lives.
    SSL_CTX_set_cert_store(ctx.get(), store);
    auto built_in = add_pem_certificates(store, public_certificate_authorities_pem());
    if (!built_in) return std::unexpected(built_in.error());
    // With no authority at all each server certificate would be refused, and the server would get
    // the blame for a fault on this side.
    if (*built_in == 0) return std::unexpected(std::string("the built-in list of certificate authorities is empty"));
    if (!options.extra_trusted_ca_pem.empty()) {
        auto extra = add_pem_certificates(store, options.extra_trusted_ca_pem);
        if (!extra) return std::unexpected(extra.error());
        if (*extra == 0) return std::unexpected(std::string("the added certificate authority holds no certificate"));
    }
    // An OpenSSL client by default finishes the handshake even when the certificate fails
    // verification; this setting makes SSL_connect fail instead.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// ---------------------------------------------------------------- connecting

// Waits for the socket to become ready for `events`; false when the limit
// passed first.
Outcome<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    // Each round works out the remaining time afresh, so interrupted or shortened polls do not
    // extend the deadline.
    for (;;) {
        // Rounding up matters near the end: 0.4 ms left becomes a 1 ms poll, where truncation
        // would give 0 and report a time-out too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        // The cap keeps the cast to int in range. With 90 s left the first poll lasts 60 s,
        // returns 0, and the loop polls again for the other 30 s.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        // Error and hang-up conditions also count as ready; the socket call that the caller makes
        // next reports what happened.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return std::unexpected(base::os_error_text(errno));
    }
}

// Opens a TCP connection to one numeric address within the limit. The returned socket remains
// non-blocking, which Connection depends on for its own deadlines.
Outcome<base::OwnedFd> connect_address(const std::string& address, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric-only flags rule out a name lookup, so this call cannot wait on the network outside
    // the limit.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int status = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) return std::unexpected(std::string("not an address: ") + gai_strerror(status));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);

    // Without SOCK_NONBLOCK the connect below would block for as long as the system likes.
    // SOCK_CLOEXEC keeps the socket out of programs started meanwhile.
    base::OwnedFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
    if (!fd) return std::unexpected(base::os_error_text(errno));
    auto deadline = Clock::now() + limit;
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect that is still under way;
        // other errors are final.
        if (errno != EINPROGRESS) return std::unexpected(base::os_error_text(errno));
        auto ready = wait_ready(fd.get(), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected("timed out after " + limit_text(limit));
        // Becoming writable only means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the errno value of the failure, such as ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) return std::unexpected(base::os_error_text(error));
    }
    return fd;
}

std::string address_label(const std::string& address, std::uint16_t port) {
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

// ---------------------------------------------------------------- conversation

struct Reply {
    // A whole server reply, its continuation lines gathered under the one code they share.
    int code = 0;
    std::vector<std::string> lines;  // the text after each code

    // Only the 2xx range counts. A 334, which asks for more login data, is not positive, so the
    // login steps compare exact codes instead.
    bool positive() const { return code >= 200 && code < 300; }
    // Gives the code and the first line's text, such as "550 denied". The text is the server's, so
    // it goes through sanitize_for_message before it reaches a log or an error.
    std::string describe() const {
        std::string text = std::to_string(code);
        if (!lines.empty() && !lines.front().empty()) text += " " + lines.front();
        return base::sanitize_for_message(text);
    }
};

// One connection to the server, plain or TLS, every wait bounded.
class Connection {
public:
    Connection(base::OwnedFd fd, std::chrono::milliseconds io_limit) : fd_(std::move(fd)), io_limit_(io_limit) {}

    bool encrypted() const { return ssl_ != nullptr; }

    // The TLS handshake, the server's certificate checked against the
    // context's authorities and the host name (or address).
    Outcome<void> start_tls(SSL_CTX* ctx, const std::string& host) {
        // Whatever the server sent before the handshake was not protected and
        // must not be read as if it had come inside TLS.
        if (!buffer_.empty()) {
            return std::unexpected(std::string("the server sent unexpected data before the TLS handshake"));
        }
        // Held locally until the handshake is complete, so a failed attempt leaves the connection
        // marked as not encrypted.
        SslPtr ssl(SSL_new(ctx));
        if (!ssl) return std::unexpected("TLS handshake failed: " + openssl_error_text("out of memory"));
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        // A certificate for "*.example.com" can still match, but one with a wildcard inside a
        // label, such as "mail*.example.com", cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bool is_address = validate_ip_address(host).has_value();
        // The configured host is checked, not the address it resolved to. An address literal is
        // compared with the certificate's IP entries and gets no server name extension, which
        // allows only DNS names. A DNS name is both announced, so that the server can pick its
        // certificate, and verified. This must be set before SSL_connect, which applies it.
        if (is_address) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl.get(), host.c_str());
            SSL_set1_host(ssl.get(), host.c_str());
        }
        // SSL_set_fd does not pass on ownership of the socket: fd_ still closes it.
        if (SSL_set_fd(ssl.get(), fd_.get()) != 1) {
            return std::unexpected("TLS handshake failed: " + openssl_error_text("cannot use the socket"));
        }
        // One deadline spans the whole handshake, however many rounds of waiting it takes.
        auto deadline = Clock::now() + io_limit_;
        for (;;) {
            // SSL_get_error looks at the error queue as well as the return code, so leftovers
            // would change its verdict. Zeroing errno lets the fallback below tell a system error
            // from a plain hang-up.
            ERR_clear_error();
            errno = 0;
            int rc = SSL_connect(ssl.get());
            if (rc == 1) break;
            int error = SSL_get_error(ssl.get(), rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                // The handshake both reads and writes, so the direction to wait for comes from
                // OpenSSL, not from the step being done.
                auto ready = wait_ready(fd_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
                if (!ready) return std::unexpected("TLS handshake failed: " + ready.error());
                if (!*ready) return std::unexpected("TLS handshake timed out after " + limit_text(io_limit_));
                continue;
            }
            // Asked first because a rejected certificate shows up as a general handshake error,
            // while the verify result names the precise cause, such as an expired certificate or a
            // host name mismatch.
            long verified = SSL_get_verify_result(ssl.get());
            if (verified != X509_V_OK) {
                ERR_clear_error();
                return std::unexpected(std::string("TLS handshake failed: the server's certificate is not trusted (") +
                                       X509_verify_cert_error_string(verified) + ")");
            }
            std::string fallback =
                errno != 0 ? base::os_error_text(errno) : "the server closed the connection during the handshake";
            return std::unexpected("TLS handshake failed: " + openssl_error_text(fallback));
        }
        // This is the switch to TLS: write_all and fill choose their path by ssl_, so the next
        // byte sent or read is protected.
        ssl_ = std::move(ssl);
        return {};
    }

    // Adds the CRLF that ends an SMTP line and sends both together. The copy is wiped even when
    // sending failed, because the line may carry a password.
    Outcome<void> write_line(std::string_view line) {
        std::string bytes(line);
        bytes += "\r\n";
        auto written = write_all(bytes);
        base::wipe_memory(bytes.data(), bytes.size());
        return written;
    }

    // Reads one complete reply, which may span several lines. Lines that follow it stay in buffer_
    // for the next call.
    Outcome<Reply> read_reply() {
        // The deadline covers the reply as a whole, so a server that sends one line at a time
        // cannot stretch the wait.
        auto deadline = Clock::now() + io_limit_;
        Reply reply;
        std::size_t reply_bytes = 0;
        for (;;) {
            auto line = read_line(deadline);
            if (!line) return std::unexpected(line.error());
            // Many short lines are bounded here; a single line that never ends is bounded in
            // read_line.
            reply_bytes += line->size();
            if (reply_bytes > max_reply_bytes)
                return std::unexpected(std::string("the server sent a reply that is too long"));
            std::string_view text = *line;
            bool digits = text.size() >= 3 &&
                          std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
            // A line is three digits, then nothing, a space or a hyphen. "250", "250 OK" and
            // "250-SIZE" pass, while "25 OK" and "2500" do not.
            if (!digits || (text.size() > 3 && text[3] != ' ' && text[3] != '-')) {
                return std::unexpected("the server sent an invalid reply: " + base::sanitize_for_message(text));
            }
            int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
            // The first line sets the code and later ones must repeat it: "250-SIZE" followed by
            // "354 go" is rejected.
            if (!reply.lines.empty() && code != reply.code) {
                return std::unexpected("the server sent an invalid reply: " + base::sanitize_for_message(text));
            }
            reply.code = code;
            // The text starts after the separator, so "250-SIZE" stores "SIZE" and a bare "250"
            // stores an empty text. Storing even empty texts keeps the line positions that
            // read_extensions relies on.
            reply.lines.emplace_back(text.size() > 4 ? text.substr(4) : std::string_view{});
            // A hyphen announces another line; a space or a bare code marks the last one.
            if (text.size() <= 3 || text[3] == ' ') return reply;
        }
    }

    // Sends a command and reads its reply.
    Outcome<Reply> command(std::string_view line) {
        if (auto sent = write_line(line); !sent) return std::unexpected(sent.error());
        return read_reply();
    }

    // Ends the conversation's TLS layer politely without waiting for the
    // server's answer; the socket goes with the connection.
    void close() {
        // A single call sends the closing alert and does not wait for the peer's. Without TLS
        // there is nothing to do.
        if (ssl_) SSL_shutdown(ssl_.get());
    }

private:
    // Sends all bytes or fails. Partial writes shorten the view and go round again, under one
    // deadline for the whole text.
    Outcome<void> write_all(std::string_view bytes) {
        auto deadline = Clock::now() + io_limit_;
        while (!bytes.empty()) {
            short wait_for = POLLOUT;
            if (ssl_) {
                ERR_clear_error();
                std::size_t written = 0;
                // After a wait the same pointer and length are passed again, as OpenSSL requires
                // by default for a write that has to be retried.
                int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
                if (rc == 1) {
                    bytes.remove_prefix(written);
                    continue;
                }
                int error = SSL_get_error(ssl_.get(), rc);
                // TLS may have to take in a protocol message before it can send, so a write can
                // end up waiting for input.
                if (error == SSL_ERROR_WANT_READ) {
                    wait_for = POLLIN;
                } else if (error != SSL_ERROR_WANT_WRITE) {
                    return std::unexpected("failed to send to the server: " +
                                           openssl_error_text("the connection was closed"));
                }
            } else {
                // MSG_NOSIGNAL turns a closed peer into an EPIPE error. It covers plain sends
                // only; TLS writes depend on the SigpipeBlock in probe_smtp_server.
                ssize_t written = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (written >= 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(written));
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    return std::unexpected("failed to send to the server: " + base::os_error_text(errno));
                }
            }
            auto ready = wait_ready(fd_.get(), wait_for, deadline);
            if (!ready) return std::unexpected("failed to send to the server: " + ready.error());
            if (!*ready) return std::unexpected("timed out after " + limit_text(io_limit_) + " sending to the server");
        }
        return {};
    }

    // Reads more bytes into the buffer; false at the end of the stream.
    Outcome<bool> fill(Clock::time_point deadline) {
        char chunk[4096];
        for (;;) {
            short wait_for = POLLIN;
            // TLS is read before polling, not after: OpenSSL may already hold decrypted bytes, and
            // poll would see nothing on the socket for them.
            if (ssl_) {
                ERR_clear_error();
                std::size_t got = 0;
                int rc = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got);
                if (rc == 1) {
                    buffer_.append(chunk, got);
                    return true;
                }
                int error = SSL_get_error(ssl_.get(), rc);
                // The peer closed its TLS side in the regular way.
                if (error == SSL_ERROR_ZERO_RETURN) return false;
                if (error == SSL_ERROR_WANT_WRITE) {
                    wait_for = POLLOUT;
                } else if (error != SSL_ERROR_WANT_READ) {
                    // A connection that broke off with nothing in the error queue counts as the
                    // end of the stream, so read_line reports it as closed by the server.
                    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return false;
                    return std::unexpected("failed to read from the server: " +
                                           openssl_error_text("the connection was closed"));
                }
            } else {
                ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
                if (got > 0) {
                    buffer_.append(chunk, static_cast<std::size_t>(got));
                    return true;
                }
                if (got == 0) return false;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    return std::unexpected("failed to read from the server: " + base::os_error_text(errno));
                }
            }
            auto ready = wait_ready(fd_.get(), wait_for, deadline);
            if (!ready) return std::unexpected("failed to read from the server: " + ready.error());
            if (!*ready) {
                return std::unexpected("timed out after " + limit_text(io_limit_) + " waiting for the server's reply");
            }
        }
    }

    // Takes one line off the front of buffer_, without its line end; a bare "\n" is accepted as
    // well as "\r\n". From "250-A\r\n250 B\r\n" it returns "250-A" and leaves "250 B\r\n" behind.
    Outcome<std::string> read_line(Clock::time_point deadline) {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Checked only while no line end is in sight, so a server that sends without one
            // cannot make the buffer grow on and on.
            if (buffer_.size() > max_reply_bytes) {
                return std::unexpected(std::string("the server sent a reply that is too long"));
            }
            auto more = fill(deadline);
            if (!more) return std::unexpected(more.error());
            // An unfinished last line is dropped with the connection and never handed out as a
            // reply.
            if (!*more) return std::unexpected(std::string("the server closed the connection"));
        }
    }

    // Declared before ssl_, and so destroyed after it: the TLS object never outlives the socket it
    // uses.
    base::OwnedFd fd_;
    std::chrono::milliseconds io_limit_;
    SslPtr ssl_;
    // Bytes received but not yet consumed. It can hold more than one line, and start_tls insists
    // that it is empty.
    std::string buffer_;
};

// What the login needs to know from an EHLO reply; other extensions are ignored.
struct Extensions {
    bool starttls = false;
    bool auth_plain = false;
    bool auth_login = false;
};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The keywords of an extended hello's reply (every line after the first).
Extensions read_extensions(const Reply& reply) {
    Extensions out;
    // The first line carries the server's own name and greeting, not an extension.
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        std::string line = upper(reply.lines[i]);
        std::string_view rest = line;
        // Besides "AUTH PLAIN LOGIN" this accepts the older form "AUTH=PLAIN LOGIN". Both split
        // into the keyword "AUTH" and the rest "PLAIN LOGIN".
        auto space = rest.find_first_of(" =");
        std::string_view keyword = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        if (keyword == "STARTTLS") out.starttls = true;
        if (keyword != "AUTH") continue;
        // Takes one mechanism per round. The flags are only ever set, so several AUTH lines add
        // up, and unknown mechanisms or doubled spaces do no harm.
        while (!rest.empty()) {
            auto end = rest.find(' ');
            std::string_view mechanism = rest.substr(0, end);
            if (mechanism == "PLAIN") out.auth_plain = true;
            if (mechanism == "LOGIN") out.auth_login = true;
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
    }
    return out;
}

void base64_into(std::string_view bytes, base::SecretText& out) {
    // Each group of up to three bytes becomes four characters, and EVP_EncodeBlock adds a NUL.
    // Five bytes need 4 * ((5 + 2) / 3) + 1 = 9, of which 8 are text; the truncation below removes
    // the NUL.
    out.resize(4 * ((bytes.size() + 2) / 3) + 1);
    int length = EVP_EncodeBlock(out.bytes(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
    out.truncate(static_cast<std::size_t>(length));
}

// Demands one exact code, not just a positive reply, and puts the step's name before any failure.
Outcome<void> expect_reply(Connection& connection, int code, std::string_view step) {
    auto reply = connection.read_reply();
    if (!reply) return std::unexpected(std::string(step) + ": " + reply.error());
    if (reply->code != code) return std::unexpected(std::string(step) + ": " + reply->describe());
    return {};
}

// Sends a secret line and checks the reply's code. The line is never logged.
Outcome<void> send_secret(Connection& connection, const base::SecretText& line, int code, std::string_view step) {
    if (auto sent = connection.write_line(line.expose()); !sent)
        return std::unexpected(std::string(step) + ": " + sent.error());
    return expect_reply(connection, code, step);
}

// Logs in with PLAIN if offered, otherwise with LOGIN. It does not look at encryption itself:
// converse must have TLS running before it calls this.
Outcome<void> authenticate(Connection& connection, const Extensions& extensions, const SmtpClientValues& values) {
    constexpr std::string_view step = "authentication failed";
    if (extensions.auth_plain) {
        log::debug(smtp_log_target, "SMTP probe: authenticating as {} with PLAIN", base::debug_quote(values.username));
        base::SecretText plain;
        // Room for both values and the two NULs, so the appends need not grow the buffer. "user"
        // and "pass" take 4 + 4 + 2 = 10 bytes.
        plain.reserve(values.username.size() + values.password.size() + 2);
        // PLAIN expects an authorization identity, the user name and the password, separated by
        // NULs. The leading NUL leaves the first one empty, so the server derives it from the user
        // name.
        plain.push_back('\0');
        plain.append(values.username);
        plain.push_back('\0');
        plain.append(values.password.expose());
        base::SecretText encoded;
        base64_into(plain.expose(), encoded);
        base::SecretText line(std::string_view("AUTH PLAIN "));
        line.append(encoded.expose());
        return send_secret(connection, line, 235, step);
    }
    if (extensions.auth_login) {
        log::debug(smtp_log_target, "SMTP probe: authenticating as {} with LOGIN", base::debug_quote(values.username));
        // LOGIN is a dialogue: the server answers 334 to the command and again to the user name,
        // then 235 once it accepts the password. The prompts' texts are not examined, only their
        // codes.
        auto started = connection.command("AUTH LOGIN");
        if (!started) return std::unexpected(std::string(step) + ": " + started.error());
        if (started->code != 334) return std::unexpected(std::string(step) + ": " + started->describe());
        base::SecretText user;
        base64_into(values.username, user);
        if (auto sent = send_secret(connection, user, 334, step); !sent) return sent;
        base::SecretText password;
        base64_into(values.password.expose(), password);
        return send_secret(connection, password, 235, step);
    }
    return std::unexpected(std::string("the server offers neither PLAIN nor LOGIN authentication"));
}

// The conversation; answers whether NOOP had a positive reply.
Outcome<bool> converse(const SmtpClientValues& values, const SmtpProbeOptions& options, SSL_CTX* tls) {
    // Either value alone is enough to require a login, and with it TLS.
    bool credentials = !(values.username.empty() && values.password.empty());
    const std::string& host = values.host;

    // An injected resolver replaces the system's. The default one gets the connect limit for the
    // lookup alone; each connection attempt then has that limit to itself again.
    auto addresses =
        options.resolver ? options.resolver->resolve(host) : TimedSystemResolver(options.connect_limit).resolve(host);
    if (!addresses) return std::unexpected(addresses.error());
    if (addresses->empty()) return std::unexpected(std::string("could not resolve to any address"));

    std::optional<Connection> connection;
    std::string last_failure;
    // Tries the addresses in the resolver's order and keeps the first that accepts a connection.
    // If none does, only the last failure is returned; the earlier ones appear in the debug log.
    for (const std::string& address : *addresses) {
        log::debug(smtp_log_target, "SMTP probe: connecting to {}", address_label(address, values.port));
        auto fd = connect_address(address, values.port, options.connect_limit);
        if (fd) {
            connection.emplace(std::move(*fd), options.io_limit);
            break;
        }
        last_failure = "could not connect to " + address_label(address, values.port) + ": " + fd.error();
        log::debug(smtp_log_target, "SMTP probe: {}", last_failure);
    }
    if (!connection) return std::unexpected(last_failure);

    // With use_ssl the server expects TLS from the first byte, so the handshake comes before the
    // greeting is read.
    if (values.use_ssl) {
        if (auto secured = connection->start_tls(tls, host); !secured) return std::unexpected(secured.error());
    }

    auto greeting = connection->read_reply();
    if (!greeting) return std::unexpected("no greeting from the server: " + greeting.error());
    if (!greeting->positive()) return std::unexpected("the server's greeting was negative: " + greeting->describe());

    auto hello = connection->command(hello_command);
    if (!hello) return std::unexpected("EHLO failed: " + hello.error());
    if (!hello->positive()) return std::unexpected("the server rejected EHLO: " + hello->describe());

    if (credentials) {
        Extensions extensions = read_extensions(*hello);
        if (!connection->encrypted()) {
            // The user name and password never cross a plain connection.
            if (!extensions.starttls) {
                return std::unexpected(std::string(
                    "the server does not offer STARTTLS, so the user name and password were not sent over an "
                    "unencrypted connection; turn on useSsl or use a server that offers STARTTLS"));
            }
            log::debug(smtp_log_target, "SMTP probe: upgrading the connection with STARTTLS");
            auto upgrade = connection->command("STARTTLS");
            if (!upgrade) return std::unexpected("STARTTLS failed: " + upgrade.error());
            if (upgrade->code != 220) return std::unexpected("the server refused STARTTLS: " + upgrade->describe());
            if (auto secured = connection->start_tls(tls, host); !secured) return std::unexpected(secured.error());
            // The first EHLO's answer came unprotected, and servers often offer AUTH only inside
            // TLS, so the extensions are asked for again and the old ones replaced.
            hello = connection->command(hello_command);
            if (!hello) return std::unexpected("EHLO failed: " + hello.error());
            if (!hello->positive()) return std::unexpected("the server rejected EHLO: " + hello->describe());
            extensions = read_extensions(*hello);
        }
        if (auto authenticated = authenticate(*connection, extensions, values); !authenticated) {
            return std::unexpected(authenticated.error());
        }
    }

    // A failure here, a time-out included, is only a negative answer.
    auto noop = connection->command("NOOP");
    bool noop_positive = noop && noop->positive();
    if (!noop_positive) {
        log::debug(smtp_log_target, "SMTP probe: no positive reply to NOOP: {}",
                   noop ? noop->describe() : noop.error());
    }

    // A failed QUIT fails the whole probe even after a good NOOP. A server that hangs up at NOOP
    // therefore ends as a failure, not as a refused NOOP.
    auto quit = connection->command("QUIT");
    if (!quit) return std::unexpected("QUIT failed: " + quit.error());
    if (!quit->positive()) return std::unexpected("the server rejected QUIT: " + quit->describe());
    connection->close();
    return noop_positive;
}

}  // namespace

// Runs the probe and maps its result. A failure inside the conversation, an unresolved name or
// refused connection included, is reported as credentials_failed with its text; a negative NOOP
// alone gives noop_refused.
SmtpProbeResult probe_smtp_server(const SmtpClientValues& values, const SmtpProbeOptions& options) {
    bool credentials = !(values.username.empty() && values.password.empty());
    // Stays null for a plain probe without credentials. converse then never reaches start_tls, as
    // both of its calls depend on use_ssl or on credentials.
    SslCtxPtr tls;
    // Credentials without useSsl need TLS too: they are only sent after
    // STARTTLS.
    if (values.use_ssl || credentials) {
        auto prepared = make_tls_context(options);
        if (!prepared) {
            log::warn(smtp_log_target, "SMTP probe: could not prepare TLS: {}", prepared.error());
            return {SmtpProbeOutcome::tls_init_failed, prepared.error()};
        }
        tls = std::move(*prepared);
    }
    log::debug(smtp_log_target, "SMTP probe of {}:{} (TLS from the start: {})", values.host, values.port,
               values.use_ssl);
    // The lambda limits the signal block to the conversation: it is lifted before the outcome is
    // examined and logged.
    auto outcome = [&] {
        // TLS writes go through write(2); a server that hung up must give EPIPE.
        base::SigpipeBlock sigpipe(base::SigpipeBlock::Drain::always);
        return converse(values, options, tls.get());
    }();
    if (!outcome) {
        log::info(smtp_log_target, "SMTP probe of {}:{} failed: {}", values.host, values.port, outcome.error());
        return {SmtpProbeOutcome::credentials_failed, outcome.error()};
    }
    if (!*outcome) return {SmtpProbeOutcome::noop_refused, {}};
    return {SmtpProbeOutcome::passed, {}};
}

}  // namespace installer_commons::checks

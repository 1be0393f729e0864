#include "commons/platform/kube/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "commons/base/debug_format.h"
#include "commons/base/mutex.h"
#include "commons/base/thread_annotations.h"
#include "commons/platform/kube/json_reply.h"

namespace installer_commons::platform::kube {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> base64_decode(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t accumulator = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        auto index = alphabet.find(c);
        if (index == std::string_view::npos || padding) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

base::Result<std::string> file_or_data(const std::optional<std::string>& file, const std::optional<std::string>& data,
                                       std::string_view what) {
    if (data && !data->empty()) {
        auto decoded = base64_decode(*data);
        if (!decoded) return base::fail(fmt::format("{} data is not valid base64", what));
        return std::move(*decoded);
    }
    return read_limited_file(*file, max_credential_file_bytes, what);
}

// PEM text that OpenSSL cannot read as a certificate fails here rather than
// in the middle of the first request.
base::Status check_certificate_pem(std::string_view pem, std::string_view what) {
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &::BIO_free);
    std::unique_ptr<X509, decltype(&::X509_free)> cert(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       &::X509_free);
    if (!cert) return base::fail(fmt::format("{} holds no PEM certificate", what));
    return {};
}

base::Status check_key_pem(std::string_view pem, std::string_view what) {
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &::BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
        ::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &::EVP_PKEY_free);
    if (!key) return base::fail(fmt::format("{} holds no PEM private key", what));
    return {};
}

bool is_idempotent(const HttpRequest& request) {
    static constexpr std::array<std::string_view, 5> by_definition = {"GET", "HEAD", "OPTIONS", "PUT", "DELETE"};
    return request.idempotent || std::ranges::find(by_definition, request.method) != by_definition.end();
}

bool header_safe(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

struct UrlParts {
    std::string scheme;
    std::string host;  // IPv6 without brackets
    long port = 0;
    std::string path;  // without a trailing slash
};

base::Result<UrlParts> split_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> handle(::curl_url(), &::curl_url_cleanup);
    if (!handle || url.empty() || ::curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return base::fail(fmt::format("{} is not a URL", base::debug_quote(url)));
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* text = nullptr;
        if (::curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || !text) return "";
        std::string out(text);
        ::curl_free(text);
        return out;
    };
    UrlParts out;
    out.scheme = part(CURLUPART_SCHEME, 0);
    out.host = part(CURLUPART_HOST, 0);
    out.port = std::atol(part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    out.path = part(CURLUPART_PATH, 0);
    if (out.scheme != "https" && out.scheme != "http")
        return base::fail(fmt::format("{} is not an http or https URL", base::debug_quote(url)));
    if (out.host.empty()) return base::fail(fmt::format("{} has no host", base::debug_quote(url)));
    while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
    if (out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
    return out;
}

std::string stopped_text(const HttpRequest& request) {
    return fmt::format("{} {} was stopped", request.method, request.path);
}

std::string bracket(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Wakes a lane's transfer thread, which then ends the transfers whose
// callers asked to stop.
struct WakeLane {
    CURLM* multi;
    void operator()() const noexcept { ::curl_multi_wakeup(multi); }
};

// The sockets of a client's connections, which libcurl does not tell a
// transfer of before its request goes out (check_kept_connection). Used
// only on the transfer thread.
class ConnectionSockets {
public:
    void opened(curl_socket_t socket) { sockets_.push_back(socket); }
    void closed(curl_socket_t socket) {
        std::erase(sockets_, socket);
        std::erase(refused_, socket);
    }
    // The connection is never to carry another request.
    void refuse(curl_socket_t socket) {
        if (socket != CURL_SOCKET_BAD) refused_.push_back(socket);
    }
    bool refused(curl_socket_t socket) const { return std::ranges::find(refused_, socket) != refused_.end(); }
    // The socket from `local_port` to `peer_address`:`peer_port`.
    curl_socket_t find(int local_port, std::string_view peer_address, int peer_port) const {
        for (curl_socket_t socket : sockets_) {
            sockaddr_storage local{};
            sockaddr_storage peer{};
            socklen_t local_size = sizeof local;
            socklen_t peer_size = sizeof peer;
            if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
                ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
                continue;
            if (port_of(local) == local_port && port_of(peer) == peer_port && address_of(peer) == peer_address)
                return socket;
        }
        return CURL_SOCKET_BAD;
    }

private:
    static int port_of(const sockaddr_storage& address) {
        if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        return -1;
    }
    static std::string address_of(const sockaddr_storage& address) {
        std::array<char, INET6_ADDRSTRLEN> text{};
        const void* raw = address.ss_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
        if (::inet_ntop(address.ss_family, raw, text.data(), text.size()) == nullptr) return "";
        return text.data();
    }

    std::vector<curl_socket_t> sockets_;
    std::vector<curl_socket_t> refused_;
};

int on_socket_opened(void* sockets, curl_socket_t socket, curlsocktype) {
    static_cast<ConnectionSockets*>(sockets)->opened(socket);
    return CURL_SOCKOPT_OK;
}

int on_socket_closing(void* sockets, curl_socket_t socket) {
    static_cast<ConnectionSockets*>(sockets)->closed(socket);
    return ::close(socket);
}

struct Transfer {
    CURL* easy = nullptr;
    const ConnectionSockets* sockets = nullptr;
    curl_slist* headers = nullptr;
    HttpRequest request;
    std::chrono::steady_clock::time_point deadline;
    bool resent = false;
    std::string reply;
    // When libcurl began the transfer, which its whole-request limit counts from.
    std::chrono::steady_clock::time_point started{};
    bool too_large = false;
    // Its reply went on past the end its chunked framing declared.
    bool bytes_past_reply = false;
    // The connection it was given held bytes before the request went out.
    bool unsolicited_bytes = false;
    std::array<char, CURL_ERROR_SIZE> error{};
    Client::Completion done;
    std::optional<std::stop_callback<WakeLane>> on_stop;

    ~Transfer() {
        if (easy) ::curl_easy_cleanup(easy);
        if (headers) ::curl_slist_free_all(headers);
    }
};

// libcurl asks OpenSSL to release a connection's buffers after every record
// it reads or writes; over one busy HTTP/2 connection that allocates and
// frees a record buffer for every frame. The connection keeps them instead.
CURLcode keep_tls_buffers(CURL*, void* context, void*) {
    ::SSL_CTX_clear_mode(static_cast<SSL_CTX*>(context), SSL_MODE_RELEASE_BUFFERS);
    return CURLE_OK;
}

// Whether a kept-alive HTTP/1.1 connection has bytes waiting that no request
// asked for: decrypted or still encrypted in the TLS layer, or in the
// socket. An HTTP/2 connection is never judged so: frames (a PING, SETTINGS,
// other streams' data) arrive on it at any time, and libcurl reads them.
bool holds_unread_bytes(CURL* easy, curl_socket_t socket) {
    curl_tlssessioninfo* tls = nullptr;
    ::curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls);
    if (tls && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
        SSL* ssl = static_cast<SSL*>(tls->internals);
        const unsigned char* protocol = nullptr;
        unsigned int protocol_length = 0;
        ::SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
        if (protocol_length == 2 && std::memcmp(protocol, "h2", 2) == 0) return false;
        if (::SSL_pending(ssl) > 0 || ::SSL_has_pending(ssl) == 1) return true;
    }
    if (socket == CURL_SOCKET_BAD) return false;
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// An HTTP/1.1 connection carries one answer at a time and nothing between
// answers, so bytes waiting on one taken from the pool are an answer nobody
// asked for (sent late, or past the end its answer's framing declared), or
// the server's close. Read as this request's answer, they would shift every
// later answer on the connection onto the request before it. The transfer
// ends here, before it sends anything, which closes the connection; it then
// goes out again on a new one (resend_on_new_connection).
int check_kept_connection(void* user, char* peer_address, char*, int peer_port, int local_port) {
    auto* transfer = static_cast<Transfer*>(user);
    long opened = 0;
    ::curl_easy_getinfo(transfer->easy, CURLINFO_NUM_CONNECTS, &opened);
    if (opened != 0) return CURL_PREREQFUNC_OK;
    curl_socket_t socket = transfer->sockets->find(local_port, peer_address ? peer_address : "", peer_port);
    if (!transfer->sockets->refused(socket) && !holds_unread_bytes(transfer->easy, socket)) return CURL_PREREQFUNC_OK;
    transfer->unsolicited_bytes = true;
    return CURL_PREREQFUNC_ABORT;
}

// libcurl reads a chunked reply's bytes past its last chunk along with it
// and drops them, saying so only in its log, and keeps the connection: the
// rest of whatever the server sent there would wait on it for the next
// request. The transfer notes it, and its connection is refused afterwards
// (Lane::refuse_connection_of).
int on_libcurl_log(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Leftovers after chunking"))
        static_cast<Transfer*>(user)->bytes_past_reply = true;
    return 0;
}

std::size_t on_reply_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (transfer->reply.size() + bytes > max_response_bytes) {
        transfer->too_large = true;
        return 0;
    }
    transfer->reply.append(data, bytes);
    return bytes;
}

// What every transfer of one client shares; fixed once the client exists.
struct Settings {
    ClientConfig config;
    std::string base_url;
    // HTTP/2 is asked for over TLS only.
    bool multiplexing_possible = false;
    std::string host_header;  // with tls-server-name only
    std::string connect_to;   // with tls-server-name only
    curl_slist* connect_to_list = nullptr;
    // The TLS sessions of the client's connections, so that a connection
    // opened after the first resumes its session instead of a full
    // handshake. Used by the transfer thread only.
    CURLSH* tls_sessions = nullptr;

    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() {
        if (connect_to_list) ::curl_slist_free_all(connect_to_list);
        if (tls_sessions) ::curl_share_cleanup(tls_sessions);
    }
};

// The client's transfer thread with its curl multi handle: one connection
// pool for every request of the client. An API server multiplexes them all
// over one HTTP/2 connection; one that speaks only HTTP/1.1 gets at most
// max_connections_per_client connections, kept alive from one request to
// the next, each resuming the first one's TLS session.
struct Lane {
    const Settings& settings;
    // Declared before the handle whose connections it lists, so it outlives
    // their closing.
    ConnectionSockets sockets;
    CURLM* multi = nullptr;

    base::Mutex mutex;
    std::deque<std::unique_ptr<Transfer>> queued INSTALLER_GUARDED_BY(mutex);
    bool stopping INSTALLER_GUARDED_BY(mutex) = false;
    std::thread thread;

    explicit Lane(const Settings& shared) : settings(shared) {}
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    ~Lane() {
        {
            base::MutexLock lock(mutex);
            stopping = true;
        }
        if (multi) ::curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        if (multi) ::curl_multi_cleanup(multi);
    }

    base::Status configure(Transfer& transfer) {
        CURL* easy = ::curl_easy_init();
        if (!easy) return base::fail("failed to start a transfer");
        transfer.easy = easy;
        transfer.deadline = std::chrono::steady_clock::now() + settings.config.request_timeout;
        std::string url = settings.base_url + transfer.request.path;
        ::curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        ::curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        ::curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        ::curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error.data());
        transfer.sockets = &sockets;
        ::curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
        ::curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &sockets);
        ::curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_closing);
        ::curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets);
        ::curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &check_kept_connection);
        ::curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
        ::curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_libcurl_log);
        ::curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &transfer);
        ::curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        ::curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_reply_bytes);
        ::curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        ::curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        ::curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        ::curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        ::curl_easy_setopt(easy, CURLOPT_SHARE, settings.tls_sessions);
        ::curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &keep_tls_buffers);
        // Answers are small; the default 16 KiB receive buffer of every
        // transfer in flight only costs fresh memory.
        ::curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 4096L);
        // Wait for the first connection to tell whether it multiplexes
        // (HTTP/2, as API servers speak it) before opening more; an HTTP/1.1
        // server then gets the pool's connections, and each request waits
        // for a free one. Plain http never multiplexes here, and there
        // libcurl learns so only from the first answer's status line: the
        // requests behind it would wait for that whole answer, and behind a
        // slow one until its deadline, instead of opening the other
        // connections.
        if (settings.multiplexing_possible) ::curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        // Only a request on a connection that was already open is sent again
        // when the connection dies before an answer (see HttpRequest).
        if (!is_idempotent(transfer.request)) ::curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        ::curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.config.connect_timeout.count()));
        // libcurl has no per-read limit; a transfer that moves no byte for
        // the read limit is the same thing for a request/reply exchange.
        long idle_seconds =
            static_cast<long>(std::max(settings.config.read_timeout, settings.config.write_timeout).count() / 1000);
        ::curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        ::curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(idle_seconds, 1L));
        ::curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.config.request_timeout.count()));
        // The empty text turns the environment's proxy variables off.
        ::curl_easy_setopt(easy, CURLOPT_PROXY, settings.config.proxy_url ? settings.config.proxy_url->c_str() : "");
        if (!settings.config.disable_compression) ::curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        if (settings.config.accept_invalid_certificates || settings.config.certificate_authority_pem) {
            // Only the cluster's own authority (or none) is trusted, and the
            // system's bundle is not parsed again for every connection.
            ::curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            ::curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
        if (settings.config.accept_invalid_certificates) {
            ::curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
            ::curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (settings.config.certificate_authority_pem) {
            curl_blob blob{const_cast<char*>(settings.config.certificate_authority_pem->data()),
                           settings.config.certificate_authority_pem->size(), CURL_BLOB_COPY};
            ::curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (settings.config.identity) {
            curl_blob cert{const_cast<char*>(settings.config.identity->certificate_pem.data()),
                           settings.config.identity->certificate_pem.size(), CURL_BLOB_COPY};
            curl_blob key{const_cast<char*>(settings.config.identity->key_pem.expose().data()),
                          settings.config.identity->key_pem.size(), CURL_BLOB_COPY};
            ::curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
            ::curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
            ::curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
            ::curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
        }
        if (settings.connect_to_list) ::curl_easy_setopt(easy, CURLOPT_CONNECT_TO, settings.connect_to_list);
        if (settings.config.basic_username) {
            ::curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            ::curl_easy_setopt(easy, CURLOPT_USERNAME, settings.config.basic_username->c_str());
            std::string password(settings.config.basic_password ? settings.config.basic_password->expose() : "");
            ::curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
            std::fill(password.begin(), password.end(), '\0');
        }

        auto add_header = [&](const std::string& line) {
            transfer.headers = ::curl_slist_append(transfer.headers, line.c_str());
        };
        add_header("Accept: application/json");
        if (!settings.host_header.empty()) add_header(settings.host_header);
        if (settings.config.bearer_token) {
            std::string line = fmt::format("Authorization: Bearer {}", settings.config.bearer_token->expose());
            add_header(line);
            std::fill(line.begin(), line.end(), '\0');
        }
        if (settings.config.impersonate_user) add_header("Impersonate-User: " + *settings.config.impersonate_user);
        for (const auto& group : settings.config.impersonate_groups) add_header("Impersonate-Group: " + group);
        if (!transfer.request.content_type.empty()) add_header("Content-Type: " + transfer.request.content_type);
        // No "Expect: 100-continue" round trip before a body.
        add_header("Expect:");
        ::curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);

        const std::string& method = transfer.request.method;
        if (method == "GET") {
            ::curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            ::curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            ::curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(transfer.request.body.size()));
            ::curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request.body.data());
        }
        return {};
    }

    // A kept-alive connection the server closed while it sat idle can pass
    // for alive (a TLS close_notify waiting to be read looks like data), and
    // libcurl sends a request on it again by itself only when the close
    // meets it reading an HTTP/1.1 answer: not when it meets it still
    // sending, nor on an HTTP/2 connection that ends without a GOAWAY. So an
    // idempotent request that failed on a connection that was already open,
    // before any byte of an answer, goes out once more on a new connection
    // within what is left of its deadline. A request that is not idempotent
    // had a new connection to begin with. A request refused the connection it
    // was given because bytes waited on it (check_kept_connection) sent
    // nothing, and goes out again whatever it is.
    bool resend_on_new_connection(Transfer& transfer, CURLcode code) const {
        if (transfer.resent || transfer.request.stop.stop_requested()) return false;
        if (code != CURLE_ABORTED_BY_CALLBACK || !transfer.unsolicited_bytes) {
            // How libcurl tells of a connection that ended under a request;
            // the HTTP/2 stream of a connection that ends is "partial".
            static constexpr std::array<CURLcode, 6> connection_died = {CURLE_SEND_ERROR,  CURLE_RECV_ERROR,
                                                                        CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE,
                                                                        CURLE_HTTP2,       CURLE_HTTP2_STREAM};
            if (std::ranges::find(connection_died, code) == connection_died.end()) return false;
            if (!is_idempotent(transfer.request)) return false;
            long opened = 0;
            long header_bytes = 0;
            ::curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &opened);
            ::curl_easy_getinfo(transfer.easy, CURLINFO_HEADER_SIZE, &header_bytes);
            if (opened != 0 || header_bytes != 0 || !transfer.reply.empty()) return false;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        transfer.resent = true;
        transfer.error[0] = '\0';
        ::curl_easy_setopt(transfer.easy, CURLOPT_FRESH_CONNECT, 1L);
        ::curl_easy_setopt(transfer.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        return true;
    }

    // After a reply that went on past its end, on a connection now back in
    // the pool.
    void refuse_connection_of(Transfer& transfer) {
        char* peer_address = nullptr;
        long peer_port = 0;
        long local_port = 0;
        ::curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_IP, &peer_address);
        ::curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_PORT, &peer_port);
        ::curl_easy_getinfo(transfer.easy, CURLINFO_LOCAL_PORT, &local_port);
        sockets.refuse(
            sockets.find(static_cast<int>(local_port), peer_address ? peer_address : "", static_cast<int>(peer_port)));
    }

    void finish(Transfer& transfer, CURLcode code) {
        if (transfer.bytes_past_reply) refuse_connection_of(transfer);
        if (code != CURLE_OK) {
            std::string detail = transfer.error[0] ? std::string(transfer.error.data()) : ::curl_easy_strerror(code);
            if (transfer.too_large) detail = fmt::format("the reply is larger than {} bytes", max_response_bytes);
            if (transfer.unsolicited_bytes && code == CURLE_ABORTED_BY_CALLBACK)
                detail = "the server sent bytes no request asked for";
            transfer.done(base::fail(fmt::format("{} {} failed: {}", transfer.request.method, transfer.request.path,
                                                 base::sanitize_for_message(detail))));
            return;
        }
        long status = 0;
        ::curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        const HttpRequest& request = transfer.request;
        http::RequestLimits limits{
            .deadline = transfer.started + settings.config.request_timeout,
            .timeout_error = fmt::format("{} {} failed: Operation timed out after {} milliseconds reading the reply",
                                         request.method, request.path, settings.config.request_timeout.count()),
            .stop = request.stop,
            .stop_error = stopped_text(request),
        };
        transfer.done(HttpResponse{status, std::move(transfer.reply), std::move(limits)});
    }

    void run() {
        std::map<Transfer*, std::unique_ptr<Transfer>> active;
        auto take = [&](std::unique_ptr<Transfer> transfer) {
            if (auto status = configure(*transfer); !status) {
                transfer->done(std::unexpected(std::move(status.error())));
                return;
            }
            transfer->started = std::chrono::steady_clock::now();
            ::curl_multi_add_handle(multi, transfer->easy);
            Transfer* key = transfer.get();
            active.emplace(key, std::move(transfer));
        };
        while (true) {
            std::deque<std::unique_ptr<Transfer>> arrived;
            {
                base::MutexLock lock(mutex);
                if (stopping) break;
                arrived.swap(queued);
            }
            for (auto& transfer : arrived) take(std::move(transfer));
            end_stopped(active);
            int running = 0;
            ::curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = ::curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                ::curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
                CURLcode code = message->data.result;
                ::curl_multi_remove_handle(multi, message->easy_handle);
                auto found = active.find(raw);
                if (found == active.end()) continue;
                if (resend_on_new_connection(*found->second, code)) {
                    ::curl_multi_add_handle(multi, found->second->easy);
                    continue;
                }
                auto node = active.extract(found);
                finish(*node.mapped(), code);
            }
            ::curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        std::deque<std::unique_ptr<Transfer>> abandoned;
        {
            base::MutexLock lock(mutex);
            abandoned.swap(queued);
        }
        for (auto& [key, transfer] : active) {
            ::curl_multi_remove_handle(multi, transfer->easy);
            transfer->done(base::fail("the Kubernetes client was released before the answer came"));
        }
        for (auto& transfer : abandoned)
            transfer->done(base::fail("the Kubernetes client was released before the request was sent"));
    }

    // A stopped caller's transfer ends now, not when its server next sends
    // a byte.
    void end_stopped(std::map<Transfer*, std::unique_ptr<Transfer>>& active) {
        for (auto it = active.begin(); it != active.end();) {
            if (!it->second->request.stop.stop_requested()) {
                ++it;
                continue;
            }
            std::unique_ptr<Transfer> transfer = std::move(it->second);
            it = active.erase(it);
            ::curl_multi_remove_handle(multi, transfer->easy);
            transfer->done(base::fail(stopped_text(transfer->request)));
        }
    }

    void enqueue(std::unique_ptr<Transfer> transfer) {
        if (transfer->request.stop.stop_possible()) transfer->on_stop.emplace(transfer->request.stop, WakeLane{multi});
        bool first = false;
        {
            base::MutexLock lock(mutex);
            if (stopping) {
                transfer->done(base::fail("the Kubernetes client was released"));
                return;
            }
            first = queued.empty();
            queued.push_back(std::move(transfer));
        }
        // The transfer thread takes the whole queue each time it wakes, so
        // the request that found it empty wakes it for every one queued
        // behind it: a burst (the permission check's reviews) costs one
        // wake-up call, not a system call per request.
        if (first) ::curl_multi_wakeup(multi);
    }
};

// Requests one HTTP/2 connection carries at once before the client opens
// another; the server's own limit (250 for most) applies when lower.
constexpr long max_streams_per_connection = 1000;

}  // namespace

struct Client::Engine {
    Settings settings;
    // Declared after the settings it refers to, so it stops first.
    std::unique_ptr<Lane> lane;
};

base::Result<Client> Client::create(ClientConfig config) {
    init_curl_once();
    if (config.unsupported_authentication) return base::fail(*config.unsupported_authentication);
    auto url = split_url(config.cluster_url);
    if (!url) return std::unexpected(std::move(url.error()));
    if (config.bearer_token && !header_safe(config.bearer_token->expose()))
        return base::fail("the bearer token holds characters that cannot be sent in an HTTP header");
    if (config.impersonate_user && !header_safe(*config.impersonate_user))
        return base::fail("the impersonated user name holds control characters");
    for (const auto& group : config.impersonate_groups)
        if (!header_safe(group)) return base::fail("an impersonated group name holds control characters");
    if (config.certificate_authority_pem) {
        if (auto status = check_certificate_pem(*config.certificate_authority_pem, "the certificate authority");
            !status)
            return std::unexpected(std::move(status.error()));
    }
    if (config.identity) {
        if (auto status = check_certificate_pem(config.identity->certificate_pem, "the client certificate"); !status)
            return std::unexpected(std::move(status.error()));
        if (auto status = check_key_pem(config.identity->key_pem.expose(), "the client key"); !status)
            return std::unexpected(std::move(status.error()));
    }
    if (config.proxy_url) {
        auto proxy = split_url(*config.proxy_url);
        if (!proxy) return std::unexpected(std::move(proxy.error()).context("invalid proxy URL"));
    }

    auto engine = std::make_unique<Engine>();
    Settings& settings = engine->settings;
    settings.base_url = fmt::format("{}://{}:{}{}", url->scheme, bracket(url->host), url->port, url->path);
    settings.multiplexing_possible = url->scheme == "https";
    if (config.tls_server_name && !config.tls_server_name->empty()) {
        if (!header_safe(*config.tls_server_name) ||
            config.tls_server_name->find_first_of(":/[] ") != std::string::npos)
            return base::fail("tls-server-name is not a host name");
        // The connection goes to the server's address while TLS names and
        // verifies the other name, as kubectl does with tls-server-name.
        settings.base_url = fmt::format("{}://{}:{}{}", url->scheme, *config.tls_server_name, url->port, url->path);
        settings.connect_to =
            fmt::format("{}:{}:{}:{}", *config.tls_server_name, url->port, bracket(url->host), url->port);
        settings.host_header = fmt::format("Host: {}:{}", bracket(url->host), url->port);
        settings.connect_to_list = ::curl_slist_append(nullptr, settings.connect_to.c_str());
    }
    settings.config = std::move(config);
    settings.tls_sessions = ::curl_share_init();
    if (!settings.tls_sessions) return base::fail("failed to start the transfer engine");
    ::curl_share_setopt(settings.tls_sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    auto lane = std::make_unique<Lane>(settings);
    lane->multi = ::curl_multi_init();
    if (!lane->multi) return base::fail("failed to start the transfer engine");
    ::curl_multi_setopt(lane->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    ::curl_multi_setopt(lane->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, max_streams_per_connection);
    ::curl_multi_setopt(lane->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_connections_per_client));
    ::curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max_connections_per_client));
    Lane* raw = lane.get();
    lane->thread = std::thread([raw] { raw->run(); });
    engine->lane = std::move(lane);
    return Client(std::move(engine));
}

Client::Client(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const std::string& Client::default_namespace() const { return engine_->settings.config.default_namespace; }
const std::string& Client::cluster_url() const { return engine_->settings.config.cluster_url; }

void Client::start(HttpRequest request, Completion done) const {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    engine_->lane->enqueue(std::move(transfer));
}

base::Result<HttpResponse> Client::send(HttpRequest request) const {
    std::promise<base::Result<HttpResponse>> promise;
    auto future = promise.get_future();
    start(std::move(request), [&promise](base::Result<HttpResponse> answer) { promise.set_value(std::move(answer)); });
    auto answer = future.get();
    if (!answer) return answer;
    auto body = success_body(answer);
    if (!body) return std::unexpected(std::move(body.error()));
    return answer;
}

base::Result<std::string> success_body(const base::Result<HttpResponse>& answer) {
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 200 && answer->status < 300) return answer->body;
    return std::unexpected(api_status_error(answer->status, answer->body, answer->limits));
}

base::Result<ServerVersion> Client::server_version(std::stop_token stop) const {
    auto answer = send({"GET", "/version", "", "", std::move(stop)});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto json = kube::parse_json_reply(answer->body, answer->limits);
    if (!json) return std::unexpected(std::move(json.error()));
    if (!json->is_object()) return base::fail("the version reply is not a JSON object");
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = json->find(key);
        if (found == json->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    return ServerVersion{text("major").value_or(""), text("minor").value_or(""), text("gitVersion").value_or("")};
}

base::Result<std::string> Client::apply(std::string_view resource_path, std::string_view manifest,
                                        std::string_view field_manager, bool force, std::stop_token stop) const {
    char* manager = ::curl_easy_escape(nullptr, field_manager.data(), static_cast<int>(field_manager.size()));
    std::string path =
        fmt::format("{}?fieldManager={}{}", resource_path, manager ? manager : "", force ? "&force=true" : "");
    ::curl_free(manager);
    auto answer =
        send({"PATCH", std::move(path), "application/apply-patch+yaml", std::string(manifest), std::move(stop), true});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::move(answer->body);
}

base::Result<ClientConfig> kubeconfig_client_config(const Kubeconfig& kubeconfig, const KubeconfigOptions& options) {
    const std::optional<std::string>& chosen = options.context ? options.context : kubeconfig.current_context;
    if (!chosen || chosen->empty()) return base::fail("failed to determine current context");
    const NamedContext* context = kubeconfig.find_context(*chosen);
    if (!context || !context->details) return base::fail(fmt::format("failed to load current context: {}", *chosen));
    const NamedCluster* cluster = kubeconfig.find_cluster(context->details->cluster);
    if (!cluster || !cluster->details)
        return base::fail(fmt::format("failed to load the cluster of context: {}", *chosen));
    const ClusterDetails& server = *cluster->details;
    if (!server.server || server.server->empty()) return base::fail("cluster url is missing on selected cluster");
    if (auto url = split_url(*server.server); !url)
        return std::unexpected(std::move(url.error()).context("invalid cluster url"));

    ClientConfig out;
    out.cluster_url = *server.server;
    out.default_namespace = context->details->namespace_name.value_or("default");
    if (out.default_namespace.empty()) out.default_namespace = "default";
    out.accept_invalid_certificates = server.insecure_skip_tls_verify.value_or(false);
    out.disable_compression = server.disable_compression.value_or(false);
    out.tls_server_name = server.tls_server_name;
    if ((server.certificate_authority_data && !server.certificate_authority_data->empty()) ||
        (server.certificate_authority && !server.certificate_authority->empty())) {
        auto pem =
            file_or_data(server.certificate_authority, server.certificate_authority_data, "certificate authority");
        if (!pem) return std::unexpected(std::move(pem.error()));
        if (auto status = check_certificate_pem(*pem, "the certificate authority"); !status)
            return std::unexpected(std::move(status.error()));
        out.certificate_authority_pem = std::move(*pem);
    }
    if (server.proxy_url && !server.proxy_url->empty()) out.proxy_url = server.proxy_url;
    else if (options.https_proxy_environment && !options.https_proxy_environment->empty())
        out.proxy_url = options.https_proxy_environment;
    if (out.proxy_url) {
        if (auto proxy = split_url(*out.proxy_url); !proxy)
            return std::unexpected(std::move(proxy.error()).context("invalid proxy URL"));
    }

    const NamedUser* user = context->details->user ? kubeconfig.find_user(*context->details->user) : nullptr;
    if (!user || !user->details) return out;
    const UserDetails& credentials = *user->details;
    bool has_certificate = (credentials.client_certificate && !credentials.client_certificate->empty()) ||
                           (credentials.client_certificate_data && !credentials.client_certificate_data->empty());
    bool has_key = (credentials.client_key && !credentials.client_key->empty()) ||
                   (credentials.client_key_data && !credentials.client_key_data->empty());
    if (has_certificate || has_key) {
        if (!has_certificate || !has_key)
            return base::fail(fmt::format("user '{}' has a client certificate or key without the other", user->name));
        auto certificate =
            file_or_data(credentials.client_certificate, credentials.client_certificate_data, "client certificate");
        if (!certificate) return std::unexpected(std::move(certificate.error()));
        std::optional<std::string> key_data;
        if (credentials.client_key_data) key_data = std::string(credentials.client_key_data->expose());
        auto key = file_or_data(credentials.client_key, key_data, "client key");
        if (key_data) std::fill(key_data->begin(), key_data->end(), '\0');
        if (!key) return std::unexpected(std::move(key.error()));
        out.identity = ClientIdentity{std::move(*certificate), base::SecretText::take(std::move(*key))};
    }
    if (credentials.token && !credentials.token->empty()) {
        out.bearer_token = *credentials.token;
    } else if (credentials.token_file && !credentials.token_file->empty()) {
        auto token = read_limited_file(*credentials.token_file, max_credential_file_bytes, "token file");
        if (!token) return std::unexpected(std::move(token.error()));
        while (!token->empty() && std::isspace(static_cast<unsigned char>(token->back()))) token->pop_back();
        out.bearer_token = base::SecretText::take(std::move(*token));
    }
    if (credentials.username && !credentials.username->empty()) {
        out.basic_username = credentials.username;
        out.basic_password = credentials.password.value_or(base::SecretText());
    }
    out.impersonate_user = credentials.as;
    if (credentials.as_groups) out.impersonate_groups = *credentials.as_groups;
    bool has_own = out.identity || out.bearer_token || out.basic_username;
    if (!has_own && credentials.exec)
        out.unsupported_authentication = fmt::format(
            "user '{}' authenticates through an exec credential plugin, which this client does not run", user->name);
    else if (!has_own && credentials.auth_provider)
        out.unsupported_authentication =
            fmt::format("user '{}' authenticates through the auth provider '{}', which this client does not support",
                        user->name, credentials.auth_provider->name);
    return out;
}

HttpRequest self_subject_access_review_request(const ResourceAttributes& attributes) {
    nlohmann::json review = {
        {"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SelfSubjectAccessReview"},
        {"metadata", nlohmann::json::object()},
        {"spec",
         {{"resourceAttributes",
           {{"group", attributes.group}, {"resource", attributes.resource}, {"verb", attributes.verb}}}}},
    };
    return {"POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", "application/json", review.dump(), {},
            true};
}

base::Result<bool> access_review_allowed(const base::Result<HttpResponse>& answer) {
    auto body = success_body(answer);
    if (!body) return std::unexpected(std::move(body.error()));
    auto json = kube::parse_json_reply(*body, answer->limits);
    if (!json) return std::unexpected(std::move(json.error()));
    if (!json->is_object()) return base::fail("the access review reply is not a JSON object");
    auto status = json->find("status");
    if (status == json->end() || !status->is_object()) return false;
    auto allowed = status->find("allowed");
    return allowed != status->end() && allowed->is_boolean() && allowed->get<bool>();
}

}  // namespace installer_commons::platform::kube

/*
 * Runs an HTTPS server inside the test process: one thread accepts, and each connection gets its
 * own thread, which does the TLS handshake and then speaks HTTP/1.1 or HTTP/2 as ALPN chose.
 * Decrypted bytes go to the HTTP/1.1 parser or the nghttp2 session; a complete request goes to the
 * handler, and its reply waits in a queue until the latency has passed, then is encoded and
 * flushed. Counters, the set of live connections and their close marks are shared under one mutex.
 * Stopping closes a pipe that the polls watch, then joins the acceptor before the connection
 * threads.
 */
#include "tests/support/api_stand_in.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "commons/base/sigpipe_block.h"

namespace installer_tests {
namespace {

namespace base = installer_commons::base;
using Clock = std::chrono::steady_clock;

// Bounds on what one request may send; past them the request is refused.
constexpr std::size_t max_request_body = 4 << 20;
// Applies to HTTP/1.1 while the blank line after the headers is still missing: 65536 buffered
// bytes may wait for more, 65537 end the connection without an answer.
constexpr std::size_t max_header_block = 64 << 10;
// A client that connects and never finishes its handshake is let go.
constexpr auto handshake_limit = std::chrono::seconds(10);

// The common name of the client's certificate, or an empty string when there is none or its chain
// did not verify. The certificate is borrowed from the TLS object, so nothing is freed here.
std::string verified_peer_name(SSL* ssl) {
    X509* peer = ::SSL_get0_peer_certificate(ssl);
    // The null check is needed as well: OpenSSL also reports X509_V_OK when the peer sent no
    // certificate.
    if (!peer || ::SSL_get_verify_result(ssl) != X509_V_OK) return "";
    // Zeroed so that a subject without a common name, which leaves the buffer untouched, reads as
    // an empty string. A longer name is cut to 255 characters.
    char buffer[256] = {};
    ::X509_NAME_get_text_by_NID(::X509_get_subject_name(peer), NID_commonName, buffer, sizeof buffer);
    return buffer;
}

// HTTP/2 when the server offers it and the client asks for it (wherever it
// stands in the client's list), else HTTP/1.1.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void* argument) {
    // Points at the http2 option inside ServerState, so that state must outlive every handshake
    // made with the context.
    const bool http2 = *static_cast<const bool*>(argument);
    for (std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
        if (wanted == "h2" && !http2) continue;
        // The client's list is a run of names, each after a length byte. With "h2" and then
        // "http/1.1", the length 2 stands at index 0 and the next length, 8, at index 3.
        for (unsigned int i = 0; i < in_length;) {
            const unsigned int length = in[i];
            // An entry that claims more bytes than are left ends the scan for this protocol, so
            // the comparison below never reads past the list.
            if (i + 1 + length > in_length) break;
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
                *out = in + i + 1;
                *out_length = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + length;
        }
    }
    // The handshake goes on with no protocol chosen; run() then sees a protocol length of 0 and
    // speaks HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        default: return "Status";
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Returns a view into the caller's text, good only as long as that text stays unchanged.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

class Connection;

// What the listener and every connection share.
struct ServerState {
    ApiStandInOptions options;
    // Owned from the moment start() stores it, even when start() fails afterwards; Impl's
    // destructor frees it.
    SSL_CTX* context = nullptr;
    // Called from the connection threads with no lock held, so calls for different connections can
    // overlap.
    ApiStandIn::Handler handler;
    // Readable (at end of file) once the server stops.
    int stop_fd = -1;

    // Guards the counters, in_flight, live and closed_idle, and also the close_when_idle_ mark of
    // each connection.
    std::mutex mutex;
    ApiStandInCounters counters;
    std::size_t in_flight = 0;
    // The connections past their handshake. One asked to close when idle
    // either closes or clears its mark, and then says so through `settled`.
    std::set<Connection*> live;
    std::size_t closed_idle = 0;
    std::condition_variable settled;

    void connected(bool resumed) {
        std::lock_guard lock(mutex);
        ++counters.connections;
        if (resumed) ++counters.resumed;
    }
    // A round begins when a request arrives while no other is in flight. If A and B arrive, both
    // are answered and then C arrives, that makes 3 requests, 2 rounds and a peak of 2.
    void arrived() {
        std::lock_guard lock(mutex);
        ++counters.requests;
        if (in_flight == 0) ++counters.request_rounds;
        counters.peak_in_flight = std::max(counters.peak_in_flight, ++in_flight);
    }
    void answered(std::size_t count = 1) {
        std::lock_guard lock(mutex);
        // Clamped so that the unsigned count stops at zero instead of wrapping round.
        in_flight -= std::min(count, in_flight);
    }
};

// One client connection, run from handshake to close on its own thread. Other threads may touch it
// only through the two close-when-idle methods, with the server's mutex held; the rest of its
// state needs no lock.
class Connection {
public:
    Connection(ServerState& server, int fd)
        : server_(server), fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    // The socket is closed before the connection leaves the live set, so whoever waits on that set
    // finds it really gone. The wake descriptor is closed after leaving, so the server cannot
    // write to a closed or reused descriptor.
    ~Connection() {
        // Replies still waiting will never be sent; without this they would count as in flight for
        // good and no new round could begin.
        server_.answered(pending_.size());
        if (session_) ::nghttp2_session_del(session_);
        if (ssl_) ::SSL_free(ssl_);
        ::close(fd_);
        {
            std::lock_guard lock(server_.mutex);
            server_.live.erase(this);
            // Counted under the same lock as the removal, so a waiter that sees the connection
            // gone also sees the new count.
            if (closed_idle_) ++server_.closed_idle;
        }
        server_.settled.notify_all();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // With the server's mutex held.
    void ask_to_close_when_idle() {
        close_when_idle_ = true;
        const std::uint64_t one = 1;
        // If the wake-up cannot be delivered the mark is taken back, as the connection would not
        // learn of it and close_idle_connections() would wait for it forever.
        if (::write(wake_fd_, &one, sizeof one) < 0) close_when_idle_ = false;
    }
    bool asked_to_close_when_idle() const { return close_when_idle_; }

    // Each turn of the loop queues the replies that are due, encodes and sends what it can, and
    // only then sleeps until the socket, the stop pipe, the wake descriptor or the next due reply
    // needs it. Returning from here ends the connection, and the destructor cleans up.
    void run() {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl_ = ::SSL_new(server_.context);
        if (!ssl_) return;
        ::SSL_set_fd(ssl_, fd_);
        ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (wake_fd_ < 0 || !handshake()) return;
        // Counted after the handshake, so a client that fails it shows in accepted but not in
        // connections.
        server_.connected(::SSL_session_reused(ssl_) == 1);
        {
            std::lock_guard lock(server_.mutex);
            // Joined only now, so close_idle_connections() does not wait for a client that is
            // still in its handshake.
            server_.live.insert(this);
        }
        peer_ = verified_peer_name(ssl_);
        const unsigned char* protocol = nullptr;
        unsigned int protocol_length = 0;
        ::SSL_get0_alpn_selected(ssl_, &protocol, &protocol_length);
        http2_ = protocol_length == 2 && std::memcmp(protocol, "h2", 2) == 0;
        if (http2_ && !start_http2()) return;

        while (true) {
            // Must come before produce_http2(): a reply handed to the session here is turned into
            // frames there, and would otherwise lie unsent while the thread sleeps in poll.
            release_due();
            if (http2_ && !produce_http2()) return;
            if (!flush()) return;
            // Checked after the flush so that a last reply goes out first; bytes left in out_ keep
            // the connection open.
            if (finished()) return;
            pollfd fds[3] = {{fd_, POLLIN, 0}, {server_.stop_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            // Asked for only when there is something to write. A socket is nearly always writable,
            // so asking every time would make poll return at once and the loop spin.
            if (!out_.empty() || read_wants_write_) fds[0].events |= POLLOUT;
            int ready = ::poll(fds, 3, poll_timeout());
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR) || (read_wants_write_ && fds[0].revents & POLLOUT)) {
                read_wants_write_ = false;
                if (!read_available()) return;
            }
            // Looked at after the read, so a request that came in the same wake-up is taken first
            // and makes the connection not idle.
            if (fds[2].revents != 0 && close_if_asked()) return;
        }
    }

private:
    struct Pending {
        Clock::time_point due;
        std::int32_t stream;  // 0 for HTTP/1.1
        ApiReply reply;
    };

    // An HTTP/2 request from its first header until the stream closes. The reply body is kept here
    // because nghttp2 pulls it piece by piece after submit_http2() has returned; offset tells how
    // much it has taken.
    struct Stream {
        ApiRequest request;
        bool too_large = false;
        std::string reply_body;
        std::size_t offset = 0;
    };

    bool handshake() {
        // One deadline for the whole handshake, so a client that sends a byte now and then cannot
        // stretch it.
        const auto deadline = Clock::now() + handshake_limit;
        while (true) {
            ::ERR_clear_error();
            int done = ::SSL_accept(ssl_);
            if (done == 1) return true;
            int error = ::SSL_get_error(ssl_, done);
            short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            // Neither reading nor writing would help, so the handshake has failed.
            if (events == 0) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            // The stop pipe is watched here too, so stopping the server does not have to wait out
            // the handshake limit.
            pollfd fds[2] = {{fd_, events, 0}, {server_.stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            if (fds[1].revents != 0) return false;
        }
    }

    int poll_timeout() const {
        if (pending_.empty()) return -1;
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
        // spin until the reply is due. A reply already overdue gives a negative number, which the
        // clamp turns into 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().due - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

    // Nothing received that is not answered, nothing left to send.
    bool idle() const {
        if (!pending_.empty() || !out_.empty()) return false;
        if (http2_) return streams_.empty();
        // A partly received request in in_ counts as activity, so the connection is not closed in
        // the middle of one.
        return !busy_ && in_.empty();
    }

    // Ends the connection as an idle timeout would, when it is idle and the
    // server asked; true when it ended.
    bool close_if_asked() {
        std::uint64_t count = 0;
        // Reading resets the descriptor to zero; left unread, it would wake every later poll at
        // once.
        if (::read(wake_fd_, &count, sizeof count) < 0) return false;
        {
            std::lock_guard lock(server_.mutex);
            if (!close_when_idle_) return false;
            if (!idle()) {
                // The refusal has to be announced: close_idle_connections() waits until each
                // marked connection has either left the live set or cleared its mark.
                close_when_idle_ = false;
                server_.settled.notify_all();
                return false;
            }
        }
        // An HTTP/2 client is told with a GOAWAY frame before the close. One flush is tried, and
        // its result does not matter since the connection ends either way.
        if (http2_ && ::nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) == 0 && produce_http2()) flush();
        ::ERR_clear_error();
        ::SSL_shutdown(ssl_);
        // The mark close_when_idle_ stays set on this path; the waiter is released when the
        // destructor takes the connection out of the live set.
        closed_idle_ = true;
        return true;
    }

    bool finished() const {
        if (!out_.empty() || !pending_.empty()) return false;
        // The session wants neither once it has been shut down and its streams are done, or after
        // a fatal error.
        if (http2_) return !::nghttp2_session_want_read(session_) && !::nghttp2_session_want_write(session_);
        return closing_;
    }

    // Everything the TLS layer has for us now; false when the connection is over.
    bool read_available() {
        char buffer[16384];
        // Reads until TLS asks for more input. Stopping earlier could leave decrypted bytes inside
        // the TLS object, and poll on the socket would not report those.
        while (true) {
            ::ERR_clear_error();
            int n = ::SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                if (!take(buffer, static_cast<std::size_t>(n)) || hung_up_) return false;
                continue;
            }
            int error = ::SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ) return true;
            if (error == SSL_ERROR_WANT_WRITE) {
                // TLS must write before this read can go on; the flag makes run() poll for
                // writability and then call this again.
                read_wants_write_ = true;
                return true;
            }
            return false;
        }
    }

    // For HTTP/2 the callbacks below run inside this call, and so does the handler when a request
    // completes. False ends the connection.
    bool take(const char* data, std::size_t size) {
        if (http2_) return ::nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size) >= 0;
        in_.append(data, size);
        return parse_http1();
    }

    // True means that the connection is still usable, not that everything was sent: what the
    // socket would not take stays in out_ for the next turn.
    bool flush() {
        while (!out_.empty()) {
            ::ERR_clear_error();
            // The length is capped because SSL_write takes an int. Between two tries out_ may have
            // grown and moved; the moving-buffer mode set in run() allows the retry from a new
            // address.
            int n = ::SSL_write(ssl_, out_.data(), static_cast<int>(std::min<std::size_t>(out_.size(), INT_MAX)));
            if (n > 0) {
                out_.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            int error = ::SSL_get_error(ssl_, n);
            return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ;
        }
        return true;
    }

    // Runs the handler on the connection's own thread, so a slow handler holds up the other
    // streams of this connection as well. Nothing is sent from here: the reply is queued and
    // release_due() sends it.
    void accept_request(ApiRequest request, std::int32_t stream, bool too_large) {
        request.verified_peer = peer_;
        // A body over the limit is answered with 413 and the handler never sees the request.
        ApiReply reply = too_large ? ApiReply{413, "text/plain", "request too large"} : server_.handler(request);
        server_.arrived();
        if (reply.hang_up) {
            // The request still counts as received, but it must leave in_flight here since no
            // queued reply will do that later.
            server_.answered();
            hung_up_ = true;
            return;
        }
        pending_.push_back({Clock::now() + server_.options.latency, stream, std::move(reply)});
    }

    // Answers whose latency has passed, in arrival order (every answer waits
    // the same time, so arrival order is due order).
    void release_due() {
        const auto now = Clock::now();
        while (!pending_.empty() && pending_.front().due <= now) {
            // Moved out and popped before use, because writing an HTTP/1.1 reply can parse the
            // next request and add to this same queue.
            Pending done = std::move(pending_.front());
            pending_.pop_front();
            // Counted before the reply is sent, so a client that sends its next request on
            // receiving this one cannot arrive while the old one still counts as in flight.
            server_.answered();
            if (http2_) submit_http2(done);
            else write_http1(done.reply);
        }
    }

    // ---- HTTP/1.1: one request at a time, bodies by Content-Length

    bool parse_http1() {
        // One request at a time: bytes that follow stay in in_ until write_http1() has answered
        // and calls this again, which keeps pipelined replies in order.
        while (!busy_ && !closing_) {
            const auto end = in_.find("\r\n\r\n");
            if (end == std::string::npos) return in_.size() <= max_header_block;
            // Head and the views cut from it point into in_, so what the request keeps is copied
            // before in_ is changed.
            std::string_view head(in_.data(), end);
            const auto line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            ApiRequest request;
            request.protocol = "http/1.1";
            const auto first = line.find(' ');
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters
            // from 4 and the version starts at 7. A line with fewer than two spaces ends the
            // connection.
            const auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
            if (first == std::string_view::npos || second == std::string_view::npos) return false;
            request.method = std::string(line.substr(0, first));
            request.target = std::string(line.substr(first + 1, second - first - 1));
            const std::string_view version = line.substr(second + 1);

            std::size_t length = 0;
            bool chunked = false;
            // The default by version: HTTP/1.1 stays open and anything else closes, unless a
            // Connection header says otherwise.
            bool keep_alive = version == "HTTP/1.1";
            bool expects_continue = false;
            std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
            while (!rest.empty()) {
                const auto next = rest.find("\r\n");
                std::string_view header = rest.substr(0, next);
                rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
                const auto colon = header.find(':');
                if (colon == std::string_view::npos) continue;
                const std::string name = lower(trim(header.substr(0, colon)));
                const std::string_view value = trim(header.substr(colon + 1));
                if (name == "content-length") {
                    length = 0;
                    for (char c : value) {
                        // Testing the length before each digit keeps the multiplication from
                        // overflowing, however many digits are sent. A body of 4194304 bytes is
                        // accepted; 4194305 passes this loop and is refused with 413 below.
                        if (c < '0' || c > '9' || length > max_request_body) return false;
                        length = length * 10 + static_cast<std::size_t>(c - '0');
                    }
                } else if (name == "content-type") {
                    request.content_type = std::string(value);
                } else if (name == "authorization") {
                    request.authorization = std::string(value);
                } else if (name == "transfer-encoding") {
                    chunked = true;
                } else if (name == "connection") {
                    const std::string mode = lower(value);
                    if (mode == "close") keep_alive = false;
                    if (mode == "keep-alive") keep_alive = true;
                } else if (name == "expect") {
                    expects_continue = lower(value) == "100-continue";
                }
            }
            const std::size_t body_start = end + 4;
            if (chunked || length > max_request_body) {
                // Not spoken here: answered and the connection closed, as
                // the rest of the stream cannot be read.
                in_.clear();
                busy_ = true;
                close_after_reply_ = true;
                ApiReply reply{chunked ? 411 : 413, "text/plain", "request body not accepted"};
                server_.arrived();
                // Due at once, without the latency. The queue still stays in order, since busy_
                // allows only one waiting HTTP/1.1 reply.
                pending_.push_back({Clock::now(), 0, std::move(reply)});
                return true;
            }
            // The body is not complete. Nothing is taken from in_, so the next bytes start the
            // parse again from the request line.
            if (in_.size() < body_start + length) {
                // Because the head is parsed again with each read, the flag is what keeps the
                // interim reply from being sent more than once for a request.
                if (expects_continue && !continued_) {
                    out_ += "HTTP/1.1 100 Continue\r\n\r\n";
                    continued_ = true;
                }
                return true;
            }
            request.body = in_.substr(body_start, length);
            // Takes away exactly this request; whatever the client sent after it stays for the
            // next parse.
            in_.erase(0, body_start + length);
            continued_ = false;
            busy_ = true;
            close_after_reply_ = !keep_alive;
            accept_request(std::move(request), 0, false);
        }
        return true;
    }

    void write_http1(const ApiReply& reply) {
        out_ += "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
        out_ += "Content-Type: " + reply.content_type + "\r\n";
        out_ += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (close_after_reply_) out_ += "Connection: close\r\n";
        out_ += "\r\n";
        out_ += reply.body;
        // Cleared before the parse below, which would otherwise return without looking at the next
        // request.
        busy_ = false;
        // A pipelined request may already lie complete in in_. No further socket event would
        // announce it, so it is parsed here.
        if (close_after_reply_) closing_ = true;
        else parse_http1();
    }

    // ---- HTTP/2

    bool start_http2() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (::nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        ::nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
        ::nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
        ::nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
        ::nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame);
        ::nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
        // The session keeps its own copy of the callbacks, so they can be deleted right after. The
        // last argument is what self() gets back in each callback.
        int created = ::nghttp2_session_server_new(&session_, callbacks, this);
        ::nghttp2_session_callbacks_del(callbacks);
        if (created != 0) return false;
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_.options.max_concurrent_streams}};
        // Only queues the SETTINGS frame, which must be the first frame a server sends;
        // produce_http2() then puts it into out_.
        return ::nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
    }

    // Moves all frames the session has ready into out_. They are copied because the session's
    // pointer is good only until the next call. Body data held back by flow control comes out in a
    // later turn, after the client has opened its window.
    bool produce_http2() {
        while (true) {
            const std::uint8_t* data = nullptr;
            ssize_t n = ::nghttp2_session_mem_send(session_, &data);
            if (n < 0) return false;
            if (n == 0) return true;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }

    void submit_http2(Pending& done) {
        auto stream = streams_.find(done.stream);
        if (stream == streams_.end()) return;  // the client reset it meanwhile
        // Stored in the stream before the submit, as read_reply_body() looks for it there. The
        // length below is taken from the stream for the same reason: the reply's own body has been
        // moved away.
        stream->second.reply_body = std::move(done.reply.body);
        const std::string status = std::to_string(done.reply.status);
        const std::string length = std::to_string(stream->second.reply_body.size());
        // Makes entries that only point at the name and value, so the strings must live until the
        // submit, where nghttp2 copies them.
        auto header = [](const char* name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv headers[] = {header(":status", status), header("content-type", done.reply.content_type),
                                      header("content-length", length)};
        nghttp2_data_provider body{};
        body.read_callback = &Connection::read_reply_body;
        ::nghttp2_submit_response(session_, done.stream, headers, std::size(headers), &body);
    }

    static Connection& self(void* user) { return *static_cast<Connection*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Trailers come with another category and so do not start a request.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            Stream& stream = self(user).streams_[frame->hd.stream_id];
            stream.request.protocol = "h2";
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                         void* user) {
        auto found = self(user).streams_.find(frame->hd.stream_id);
        // Zero even for an unknown stream: any other value would count as a callback failure and
        // end the whole connection.
        if (found == self(user).streams_.end()) return 0;
        ApiRequest& request = found->second.request;
        const std::string_view key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        if (key == ":method") request.method = std::move(text);
        else if (key == ":path") request.target = std::move(text);
        else if (key == "content-type") request.content_type = std::move(text);
        else if (key == "authorization") request.authorization = std::move(text);
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t length, void* user) {
        auto found = self(user).streams_.find(stream_id);
        if (found == self(user).streams_.end()) return 0;
        Stream& stream = found->second;
        // The chunk that would pass the limit is dropped rather than stored, and the mark stays
        // until accept_request() answers 413.
        if (stream.request.body.size() + length > max_request_body) stream.too_large = true;
        else stream.request.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // The end flag comes on HEADERS when the request has no body or ends with trailers,
        // otherwise on its last DATA frame.
        const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (!request_end) return 0;
        auto found = self(user).streams_.find(frame->hd.stream_id);
        if (found == self(user).streams_.end()) return 0;
        // The request is copied and the stream kept, since the reply still needs a place to put
        // its body.
        self(user).accept_request(found->second.request, frame->hd.stream_id, found->second.too_large);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
        // Also happens when the client resets the stream; a reply still waiting for it is then
        // dropped in submit_http2().
        self(user).streams_.erase(stream_id);
        return 0;
    }

    static ssize_t read_reply_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                   std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto found = self(user).streams_.find(stream_id);
        if (found == self(user).streams_.end()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        Stream& stream = found->second;
        // The session decides how much it takes at a time. A body of 20000 bytes asked for in
        // pieces of 16384 gives 16384 and then 3616, the second with the end flag. An empty body
        // gives 0 and the flag on the first call.
        const std::size_t n = std::min(length, stream.reply_body.size() - stream.offset);
        std::memcpy(buffer, stream.reply_body.data() + stream.offset, n);
        stream.offset += n;
        if (stream.offset == stream.reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    ServerState& server_;
    int fd_;
    // Readable when the server asks its connections to close when idle.
    int wake_fd_;
    // Guarded by the server's mutex.
    bool close_when_idle_ = false;
    // It ended as an idle timeout would.
    bool closed_idle_ = false;
    // The handler asked for no answer: the connection ends at once.
    bool hung_up_ = false;
    SSL* ssl_ = nullptr;
    std::string peer_;
    bool http2_ = false;
    bool read_wants_write_ = false;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    std::deque<Pending> pending_;
    // HTTP/1.1 bytes not yet parsed into a request; HTTP/2 input goes straight to the session.
    std::string in_;
    // Plain text of either protocol waiting for SSL_write.
    std::string out_;
    // HTTP/1.1: a request is being answered; the connection ends after it.
    bool busy_ = false;
    bool continued_ = false;
    // Settled when a request is read; closing_ follows once its reply is written, and the
    // connection then ends when out_ is empty.
    bool close_after_reply_ = false;
    bool closing_ = false;
};

// A connection's thread and the flag it sets as its last act, which lets the acceptor join it
// without waiting on a live client.
struct ConnectionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct ApiStandIn::Impl {
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    int listen_fd = -1;
    int stop_write = -1;
    std::uint16_t port = 0;
    std::thread acceptor;
    // Guards connections and stopped. It is separate from the state's mutex, which the connection
    // threads use.
    std::mutex mutex;
    std::list<ConnectionThread> connections;
    bool stopped = false;

    // Runs after stop() has joined the threads, or when start() failed before it began any, so
    // nothing still uses these descriptors or the context.
    ~Impl() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (stop_write >= 0) ::close(stop_write);
        if (state->stop_fd >= 0) ::close(state->stop_fd);
        if (state->context) ::SSL_CTX_free(state->context);
    }

    // Finished connections are joined as new ones come, so a long test
    // with many short connections does not pile up threads.
    void accept_loop() {
        while (true) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            {
                std::lock_guard lock(state->mutex);
                ++state->counters.accepted;
            }
            std::lock_guard lock(mutex);
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->done->load()) {
                    it->thread.join();
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The thread holds its own share of the state. The Connection is a temporary that is
            // destroyed before the flag is set, so done means that its socket is closed and its
            // counts are settled.
            connections.push_back({std::thread([server = state, fd, done] {
                                       Connection(*server, fd).run();
                                       done->store(true);
                                   }),
                                   done});
        }
    }
};

base::Result<std::unique_ptr<ApiStandIn>> ApiStandIn::start(ApiStandInOptions options, SSL_CTX* context,
                                                            Handler handler) {
    auto impl = std::make_unique<Impl>();
    ServerState& state = *impl->state;
    state.context = context;
    state.options = std::move(options);
    state.handler = std::move(handler);
    if (!context) return base::fail("the stand-in has no TLS configuration");

    ::SSL_CTX_set_alpn_select_cb(context, &select_protocol, &state.options.http2);
    // Without a session id context a server that asks for client
    // certificates refuses every resumption.
    static constexpr unsigned char session_context[] = "https-stand-in";
    ::SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1);
    ::SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Port 0 lets the system choose a free one; getsockname below finds out which.
    const std::string port_text = std::to_string(state.options.port);
    if (::getaddrinfo(state.options.address.c_str(), port_text.c_str(), &hints, &found) != 0 || !found)
        return base::fail("the stand-in cannot listen on " + state.options.address);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, &::freeaddrinfo);
    impl->listen_fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (impl->listen_fd < 0 || ::bind(impl->listen_fd, found->ai_addr, found->ai_addrlen) != 0 ||
        ::listen(impl->listen_fd, 1024) != 0)
        return base::fail("the stand-in cannot listen on " + state.options.address + ":" + port_text + ": " +
                          std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return base::fail("the stand-in cannot make its stop pipe");
    state.stop_fd = stop_pipe[0];
    impl->stop_write = stop_pipe[1];
    // The plain pointer stays good when the unique_ptr is moved into the ApiStandIn, and stop()
    // joins the acceptor before the Impl goes away.
    Impl* raw = impl.get();
    impl->acceptor = std::thread([raw] {
        // A client that hangs up while an answer is on its way makes the
        // server's write raise SIGPIPE, which would end the whole test
        // program. The connection threads start inside this block and keep
        // its mask, so such a write just fails with EPIPE and ends that
        // connection.
        base::SigpipeBlock block(base::SigpipeBlock::Drain::always);
        raw->accept_loop();
    });
    return std::unique_ptr<ApiStandIn>(new ApiStandIn(std::move(impl)));
}

ApiStandIn::ApiStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiStandIn::~ApiStandIn() { stop(); }

std::uint16_t ApiStandIn::port() const { return impl_->port; }

ApiStandInCounters ApiStandIn::counters() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->counters;
}

// Returns how many connections closed because of this call. Busy ones stay open and clear their
// mark, and those still in their handshake are not asked.
std::size_t ApiStandIn::close_idle_connections() {
    ServerState& state = *impl_->state;
    std::unique_lock lock(state.mutex);
    const std::size_t closed_before = state.closed_idle;
    for (Connection* connection : state.live) connection->ask_to_close_when_idle();
    // Waiting releases the mutex, which the connections need to close or to clear their marks.
    // With no live connections it returns at once.
    state.settled.wait(lock, [&] {
        return std::ranges::none_of(
            state.live, [](const Connection* connection) { return connection->asked_to_close_when_idle(); });
    });
    return state.closed_idle - closed_before;
}

void ApiStandIn::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // A second call, such as the destructor's after an explicit stop(), does nothing.
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // Every poll of the server watches the stop pipe's reading end, which
    // turns readable for good once the writing end is closed.
    ::close(impl_->stop_write);
    impl_->stop_write = -1;
    // The acceptor is joined first, so no connection can be added after the list is taken below.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    std::list<ConnectionThread> connections;
    {
        std::lock_guard lock(impl_->mutex);
        connections.swap(impl_->connections);
    }
    // Joined without holding the lock. Each thread sees the stop pipe at its next poll, and
    // replies still waiting then are not sent.
    for (auto& connection : connections) connection.thread.join();
}

}  // namespace installer_tests

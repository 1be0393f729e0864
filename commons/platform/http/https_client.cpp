#include "commons/platform/http/https_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "commons/base/debug_format.h"
#include "commons/base/secret_text.h"
#include "commons/platform/http/body_text.h"
#include "commons/platform/http/status.h"

namespace installer_commons::platform::http {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string seconds_text(std::chrono::milliseconds limit) { return base::debug_duration(limit); }

// A header's text goes into the request as it is, so a line break in it
// would start a header (or a request) of the caller's choosing.
bool header_is_safe(const Header& header) {
    auto token_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    if (header.name.empty() || !std::ranges::all_of(header.name, token_char)) return false;
    return std::ranges::none_of(header.value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The header lines are copied into libcurl's list; they may carry a token,
// so the copies are wiped before the list is freed.
struct HeaderList {
    curl_slist* head = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* item = head; item != nullptr; item = item->next)
            base::wipe_memory(item->data, std::char_traits<char>::length(item->data));
        ::curl_slist_free_all(head);
    }
    // "name: value"; an empty value as "name;", libcurl's way of sending a
    // header without a value rather than removing it.
    bool append(std::string_view name, std::string_view value) {
        base::SecretText line(name);
        if (value.empty()) {
            line.push_back(';');
        } else {
            line.append(": ");
            line.append(value);
        }
        return append_line(std::move(line));
    }
    // A line as libcurl reads it ("Expect:" removes a header it would add).
    bool append_line(base::SecretText line) {
        line.push_back('\0');
        curl_slist* grown = ::curl_slist_append(head, line.expose().data());
        if (grown == nullptr) return false;
        head = grown;
        return true;
    }
};

struct Transfer {
    const ClientOptions* options = nullptr;
    Response response;
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::string_view line(data, size * count);
    transfer->header_bytes += line.size();
    if (transfer->header_bytes > max_reply_header_bytes) {
        transfer->headers_too_large = true;
        return 0;
    }
    // Each response (a redirect, an interim 1xx, the final one) starts with
    // its status line; only the last one's headers are kept.
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();
        return line.size();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > transfer->options->max_reply_bytes) {
        transfer->body_too_large = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// The URL's scheme and host, by libcurl's own parser, so that what is checked
// is what it will contact.
struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> url_parts(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> handle(::curl_url(), &::curl_url_cleanup);
    if (!handle || ::curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (::curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string value(text);
        ::curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    return UrlParts{*scheme, *host};
}

base::Error failure(std::string message, std::string_view detail) {
    if (detail.empty()) return base::Error(std::move(message));
    return base::Error(base::sanitize_for_message(detail)).context(std::move(message));
}

// Also the error of a reply still being read when the limit runs out.
std::string no_complete_reply(const ClientOptions& options) {
    return fmt::format("timed out: no complete reply within {}", seconds_text(options.request_timeout));
}

base::Error transfer_error(CURLcode code, const Transfer& transfer, CURL* easy, std::string_view detail,
                           const ClientOptions& options) {
    if (transfer.body_too_large)
        return base::Error(fmt::format("the reply is larger than {} bytes", options.max_reply_bytes));
    if (transfer.headers_too_large)
        return base::Error(fmt::format("the reply's headers are larger than {} bytes", max_reply_header_bytes));
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            ::curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &connected);
            // libcurl's own text only repeats the limit with a measured time
            // that differs from run to run.
            if (connected == 0 && options.connect_timeout <= options.request_timeout)
                return base::Error(
                    fmt::format("timed out: no connection within {}", seconds_text(options.connect_timeout)));
            return base::Error(no_complete_reply(options));
        }
        case CURLE_COULDNT_RESOLVE_HOST: return failure("could not resolve the host name", detail);
        case CURLE_COULDNT_CONNECT: return failure("could not connect", detail);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return failure("the TLS connection could not be verified", detail);
        case CURLE_TOO_MANY_REDIRECTS: return failure("too many redirects", detail);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return failure("refused to follow a redirect to an address that is not https", detail);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return failure("the connection broke off", detail);
        default: return failure("the request failed", detail);
    }
}

// Wakes a transfer's wait when its caller asks it to stop.
struct WakeTransfer {
    CURLM* multi;
    void operator()() const noexcept { ::curl_multi_wakeup(multi); }
};

// Runs the transfer to its end, or until a stop is requested; nothing when
// stopped. libcurl's own loop (curl_easy_perform) heeds only the time
// limits, so a server that trickles its reply would hold the caller, and
// the window that waits for it, until the whole request's limit; here the
// stop wakes the wait at once.
std::optional<CURLcode> perform_until_stopped(CURL* easy, const std::stop_token& stop) {
    std::unique_ptr<CURLM, decltype(&::curl_multi_cleanup)> multi(::curl_multi_init(), &::curl_multi_cleanup);
    if (!multi || ::curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
    std::optional<CURLcode> result;
    {
        // Gone before the handle it wakes.
        std::optional<std::stop_callback<WakeTransfer>> wake;
        if (stop.stop_possible()) wake.emplace(stop, WakeTransfer{multi.get()});
        while (!stop.stop_requested()) {
            int running = 0;
            if (::curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int left = 0;
            CURLMsg* message = ::curl_multi_info_read(multi.get(), &left);
            if (message != nullptr && message->msg == CURLMSG_DONE) {
                result = message->data.result;
                break;
            }
            ::curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
    }
    ::curl_multi_remove_handle(multi.get(), easy);
    return result;
}

// libcurl reads 0 as "no limit"; every request here has one.
long limit_ms(std::chrono::milliseconds limit) { return static_cast<long>(std::max<std::int64_t>(limit.count(), 1)); }

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& header : headers)
        if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

std::string Response::text() const { return decode_text_body(body, header("content-type").value_or("")); }

Client::Client(ClientOptions options) : options_(std::move(options)) {}

base::Result<Response> Client::send(const Request& request) const {
    auto parts = url_parts(request.url);
    if (!parts) return base::fail(fmt::format("not an absolute URL: {}", base::sanitize_for_message(request.url)));
    // A password or a token travels in these requests: never in the clear.
    if (!equal_ignoring_case(parts->scheme, "https"))
        return base::fail(fmt::format("refused to send to an address that is not https: {}",
                                      base::sanitize_for_message(request.url)));
    if (request.method != "GET" && request.method != "POST")
        return base::fail(fmt::format("unsupported method {}", base::sanitize_for_message(request.method)));
    for (const auto& header : request.headers)
        if (!header_is_safe(header))
            return base::fail(fmt::format("refused to send the header {}: its name or value would break the request",
                                          base::sanitize_for_message(header.name)));

    init_curl_once();
    std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> easy(::curl_easy_init(), &::curl_easy_cleanup);
    if (!easy) return base::fail("could not create a transfer");
    CURL* curl = easy.get();

    Transfer transfer;
    transfer.options = &options_;
    std::array<char, CURL_ERROR_SIZE> detail{};
    HeaderList headers;
    for (const auto& header : request.headers)
        if (!headers.append(header.name, header.value)) return base::fail("out of memory for the headers");
    if (request.method == "POST") {
        // A larger body would otherwise wait a second for a "100 Continue"
        // that many servers never send.
        if (!headers.append_line(base::SecretText("Expect:"))) return base::fail("out of memory for the headers");
    }

    ::curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());
    ::curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    ::curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    ::curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    ::curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    ::curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(options_.connect_timeout));
    ::curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms(options_.request_timeout));
    ::curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    ::curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob authority{};
    if (options_.certificate_authority_pem) {
        authority.data = const_cast<char*>(options_.certificate_authority_pem->data());
        authority.len = options_.certificate_authority_pem->size();
        authority.flags = CURL_BLOB_NOCOPY;
        ::curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &authority);
    }
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.head);
    ::curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    ::curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    ::curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (request.method == "POST") {
        ::curl_easy_setopt(curl, CURLOPT_POST, 1L);
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // Never null: libcurl would then read the body from standard input.
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    } else {
        ::curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const auto started = std::chrono::steady_clock::now();
    auto performed = perform_until_stopped(curl, request.stop);
    if (!performed) return base::fail(std::string(stopped_error));
    CURLcode code = *performed;
    if (code != CURLE_OK) {
        std::string_view text = detail[0] != '\0' ? std::string_view(detail.data()) : ::curl_easy_strerror(code);
        return std::unexpected(transfer_error(code, transfer, curl, text, options_));
    }
    ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    transfer.response.limits = RequestLimits{.deadline = started + options_.request_timeout,
                                             .timeout_error = no_complete_reply(options_),
                                             .stop = request.stop,
                                             .stop_error = std::string(stopped_error)};
    return std::move(transfer.response);
}

base::Error status_error(long status) { return base::Error("HTTP status " + status_text(status)); }

}  // namespace installer_commons::platform::http

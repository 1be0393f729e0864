#include "commons/platform/http/body_text.h"

#include <fmt/core.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "commons/base/debug_format.h"
#include "commons/base/utf8.h"

namespace installer_commons::platform::http {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The charset parameter of a Content-Type value, lower-cased; empty if none.
std::string charset_of(std::string_view content_type) {
    std::string value = lower(std::string(content_type));
    auto at = value.find("charset=");
    if (at == std::string::npos) return {};
    std::string charset = value.substr(at + 8);
    auto end = charset.find_first_of("; \t");
    if (end != std::string::npos) charset.resize(end);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    return charset;
}

// Converts with iconv, replacing what does not convert by U+FFFD; none when
// the platform does not know the charset.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t converter = ::iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    while (in_left > 0) {
        char* cursor = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t rc = ::iconv(converter, &in, &in_left, &cursor, &out_left);
        out.append(buffer, static_cast<std::size_t>(cursor - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            base::append_utf8(out, U'\uFFFD');
            ++in;
            --in_left;
        }
    }
    ::iconv_close(converter);
    return out;
}

// Builds the value as nlohmann's own builder does, but bounds the nesting
// and looks at the request's limits as it goes. (A parser callback would do
// the first, yet makes the library look over the whole parent container
// again after every value it keeps: quadratic in a long list of objects.)
class BoundedBuilder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    BoundedBuilder(json& root, const RequestLimits& limits, std::size_t max_depth)
        : root_(root), limits_(limits), max_depth_(max_depth) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(std::move(value)); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool key(string_t& name) {
        member_ = &open_.back()->get_ref<json::object_t&>()[std::move(name)];
        return within_limits();
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& error) {
        failure_ = JsonReplyError{.error = base::Error(fmt::format("the reply is not valid JSON: {}",
                                                                   base::sanitize_for_message(error.what())))};
        return false;
    }

    std::optional<JsonReplyError> take_failure() { return std::move(failure_); }

private:
    // A clock reading costs tens of nanoseconds, a small value about as much:
    // one reading every this many values keeps the cost out of sight while a
    // reply of megabytes is still looked at many times a second.
    static constexpr std::size_t values_between_checks = 4096;

    template <typename Value>
    json* place(Value&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<Value>(value));
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            auto& array = container.get_ref<json::array_t&>();
            array.emplace_back(std::forward<Value>(value));
            return &array.back();
        }
        *member_ = json(std::forward<Value>(value));
        return member_;
    }

    template <typename Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return within_limits();
    }

    bool open(json::value_t type) {
        if (open_.size() >= max_depth_) {
            failure_ = JsonReplyError{
                .error = base::Error(fmt::format("the reply is nested deeper than {} levels", max_depth_))};
            return false;
        }
        open_.push_back(place(type));
        return within_limits();
    }

    bool within_limits() {
        if (++values_ % values_between_checks != 0) return true;
        auto ended = limits_.ended();
        if (!ended) return true;
        failure_ = JsonReplyError{.request_ended = true, .error = std::move(*ended)};
        return false;
    }

    json& root_;
    const RequestLimits& limits_;
    const std::size_t max_depth_;
    std::vector<json*> open_;
    json* member_ = nullptr;
    std::size_t values_ = 0;
    std::optional<JsonReplyError> failure_;
};

}  // namespace

std::string decode_text_body(std::string_view bytes, std::string_view content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return base::decode_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) {
        if (auto text = convert_to_utf8(bytes.substr(2), "UTF-16BE")) return *text;
    }
    if (bytes.starts_with("\xFF\xFE")) {
        if (auto text = convert_to_utf8(bytes.substr(2), "UTF-16LE")) return *text;
    }
    std::string charset = charset_of(content_type);
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto text = convert_to_utf8(bytes, charset)) return *text;
    }
    return base::decode_utf8_lossy(bytes);
}

std::expected<nlohmann::json, JsonReplyError> parse_json_reply(std::string_view body, const RequestLimits& limits,
                                                               std::size_t max_depth) {
    // JSON text never holds a NUL (inside a string it must be escaped), yet
    // the library's lexer takes one for the end of the input: "1", NUL, then
    // anything would read as 1 and leave the rest unread.
    if (auto nul = body.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(JsonReplyError{
            .error = base::Error(fmt::format("the reply is not valid JSON: it holds a NUL byte at byte {}", nul + 1))});
    }
    nlohmann::json value;
    BoundedBuilder builder(value, limits, max_depth);
    const char* begin = body.data();
    if (nlohmann::json::sax_parse(begin, begin + body.size(), &builder)) return value;
    if (auto failure = builder.take_failure()) return std::unexpected(std::move(*failure));
    return std::unexpected(JsonReplyError{.error = base::Error("the reply is not valid JSON")});
}

}  // namespace installer_commons::platform::http

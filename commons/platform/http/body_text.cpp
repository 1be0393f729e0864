#include "commons/platform/http/body_text.h"

#include <fmt/core.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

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

struct TooDeep {};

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

base::Result<nlohmann::json> parse_json_reply(std::string_view body, std::size_t max_depth) {
    try {
        auto bounded = [max_depth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (static_cast<std::size_t>(depth) > max_depth) throw TooDeep{};
            return true;
        };
        return nlohmann::json::parse(body.begin(), body.end(), bounded);
    } catch (const TooDeep&) {
        return base::fail(fmt::format("the reply is nested deeper than {} levels", max_depth));
    } catch (const nlohmann::json::exception& error) {
        return base::fail(fmt::format("the reply is not valid JSON: {}", base::sanitize_for_message(error.what())));
    }
}

}  // namespace installer_commons::platform::http

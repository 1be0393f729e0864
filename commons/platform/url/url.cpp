#include "commons/platform/url/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace installer_commons::platform::url {
namespace {

using Fault = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::c0) return false;
    auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    if (set == EncodeSet::fragment) return in(" \"<>`");
    if (in(" \"#<>")) return true;  // the query set
    if (set == EncodeSet::query) return false;
    if (set == EncodeSet::special_query) return c == '\'';
    if (in("?`{}")) return true;  // the path set
    if (set == EncodeSet::path) return false;
    return in("/:;=@[\\]^|");
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += hex_digits[c >> 4];
            out += hex_digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_forbidden_host_char(char c) {
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18).find(c) != std::string_view::npos;
}
bool is_forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already too large
    }
    return value;
}

// The labels between dots, empty ones included ("a..b." gives a, "", b, "").
std::vector<std::string_view> dot_separated(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = dot_separated(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = dot_separated(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Fault("IPv4 address with more than four parts");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return Fault("invalid IPv4 address part");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Fault("IPv4 address part out of range");
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Fault("IPv4 address out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> pieces{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return Fault("invalid IPv6 address");
        p += 2;
        compress = ++piece_index;
    }
    while (p < input.size()) {
        if (piece_index == 8) return Fault("invalid IPv6 address");
        if (at(p) == ':') {
            if (compress != -1) return Fault("invalid IPv6 address");
            ++p;
            compress = ++piece_index;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return Fault("invalid IPv6 address");
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return Fault("invalid IPv6 address");
            int numbers_seen = 0;
            while (p < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return Fault("invalid IPv6 address");
                }
                if (!is_digit(at(p))) return Fault("invalid IPv6 address");
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return Fault("invalid IPv6 address");
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return Fault("invalid IPv6 address");
                    ++p;
                }
                pieces[static_cast<std::size_t>(piece_index)] =
                    static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return Fault("invalid IPv6 address");
            break;
        } else if (at(p) == ':') {
            ++p;
            if (p >= input.size()) return Fault("invalid IPv6 address");
        } else if (p < input.size()) {
            return Fault("invalid IPv6 address");
        }
        pieces[static_cast<std::size_t>(piece_index++)] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(piece_index)],
                      pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return Fault("invalid IPv6 address");
    }
    // Serialise with the first longest run of two or more zero pieces compressed.
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    static constexpr char hex_digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::uint16_t v = pieces[static_cast<std::size_t>(i)];
        std::string piece;
        do {
            piece.insert(piece.begin(), hex_digits[v & 15]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out;
        for (char c : domain) out += lower(c);
        return out;
    }
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return Fault(std::string("invalid international domain name: ") + idn2_strerror(rc));
    std::string out(converted);
    idn2_free(converted);
    return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return Fault("unterminated IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_char(c)) return Fault("forbidden character in host");
        return percent_encode(input, EncodeSet::c0);
    }
    // The decoded host is checked before conversion: the converter reads a C
    // string, so a decoded NUL would silently cut the host short and the text
    // would name one host while the parsed form names another.
    std::string domain = percent_decode(input);
    for (char c : domain)
        if (is_forbidden_domain_char(c)) return Fault("forbidden character in host");
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ascii->empty()) return Fault("empty host");
    for (char c : *ascii)
        if (is_forbidden_domain_char(c)) return Fault("forbidden character in host");
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool is_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    std::size_t p = 0;
    if (input.empty() || !is_alpha(input[0])) return Fault("relative URL without a base");
    while (p < input.size() &&
           (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
        url.scheme_ += lower(input[p++]);
    if (p >= input.size() || input[p] != ':') return Fault("relative URL without a base");
    ++p;
    const bool special = is_special(url.scheme_);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    std::string username, password;
    bool has_host = false;
    std::vector<std::string> path;
    std::optional<std::string> opaque_path;
    std::string_view rest = std::string_view(input).substr(p);

    auto parse_authority = [&](std::string_view authority) -> std::expected<void, std::string> {
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view credentials = authority.substr(0, at);
            std::size_t colon = credentials.find(':');
            username = percent_encode(credentials.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos)
                password = percent_encode(credentials.substr(colon + 1), EncodeSet::userinfo);
            authority.remove_prefix(at + 1);
            if (authority.empty()) return Fault("credentials without a host");
        }
        // The port starts at the last ':' outside brackets.
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            else if (authority[i] == ']') in_brackets = false;
            else if (authority[i] == ':' && !in_brackets) {
                host_text = authority.substr(0, i);
                port_text = authority.substr(i + 1);
                break;
            }
        }
        if (host_text.empty()) {
            if (special) return Fault("empty host");
            if (port_text || !username.empty() || !password.empty()) return Fault("empty host");
            url.host_.clear();
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return std::unexpected(host.error());
            url.host_ = *host;
        }
        if (port_text && !port_text->empty()) {
            std::uint32_t port = 0;
            for (char c : *port_text) {
                if (!is_digit(c)) return Fault("invalid port");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return Fault("port out of range");
            }
            if (default_port(url.scheme_) != static_cast<std::uint16_t>(port))
                url.port_ = static_cast<std::uint16_t>(port);
        }
        has_host = true;
        return {};
    };

    auto take_until = [&](std::string_view text, auto stop) {
        std::size_t i = 0;
        while (i < text.size() && !stop(text[i])) ++i;
        return i;
    };

    if (url.scheme_ == "file") {
        has_host = true;  // file URLs always have a (possibly empty) host
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = take_until(rest, [&](char c) { return is_slash(c) || c == '?' || c == '#'; });
            std::string_view host_text = rest.substr(0, end);
            if (is_drive_letter(host_text)) {
                // "file://C:/x": the drive letter starts the path.
            } else {
                if (!host_text.empty()) {
                    auto host = parse_host(host_text, true);
                    if (!host) return std::unexpected(host.error());
                    url.host_ = *host == "localhost" ? "" : *host;
                }
                rest.remove_prefix(end);
            }
        }
    } else if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        std::size_t end = take_until(rest, [&](char c) { return is_slash(c) || c == '?' || c == '#'; });
        if (auto status = parse_authority(rest.substr(0, end)); !status) return std::unexpected(status.error());
        rest.remove_prefix(end);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        std::size_t end = take_until(rest, [&](char c) { return c == '/' || c == '?' || c == '#'; });
        if (auto status = parse_authority(rest.substr(0, end)); !status) return std::unexpected(status.error());
        rest.remove_prefix(end);
    } else if (rest.empty() || rest.front() != '/') {
        std::size_t end = take_until(rest, [](char c) { return c == '?' || c == '#'; });
        opaque_path = percent_encode(rest.substr(0, end), EncodeSet::c0);
        rest.remove_prefix(end);
    }

    if (!opaque_path) {
        std::size_t end = take_until(rest, [](char c) { return c == '?' || c == '#'; });
        std::string_view path_text = rest.substr(0, end);
        rest.remove_prefix(end);
        if (special || !path_text.empty()) {
            if (!path_text.empty() && is_slash(path_text.front())) path_text.remove_prefix(1);
            std::size_t start = 0;
            for (std::size_t i = 0; i <= path_text.size(); ++i) {
                if (i < path_text.size() && !is_slash(path_text[i])) continue;
                std::string_view segment = path_text.substr(start, i - start);
                bool last = i == path_text.size();
                start = i + 1;
                if (is_double_dot(segment)) {
                    bool keep_drive = url.scheme_ == "file" && path.size() == 1 && is_drive_letter(path[0], true);
                    if (!path.empty() && !keep_drive) path.pop_back();
                    if (last) path.emplace_back();
                } else if (is_single_dot(segment)) {
                    if (last) path.emplace_back();
                } else {
                    std::string encoded = percent_encode(segment, EncodeSet::path);
                    if (url.scheme_ == "file" && path.empty() && is_drive_letter(encoded)) encoded[1] = ':';
                    path.push_back(std::move(encoded));
                }
            }
        }
    }

    std::optional<std::string> query, fragment;
    if (!rest.empty() && rest.front() == '?') {
        rest.remove_prefix(1);
        std::size_t end = rest.find('#');
        query = percent_encode(rest.substr(0, end), special ? EncodeSet::special_query : EncodeSet::query);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (!rest.empty() && rest.front() == '#') fragment = percent_encode(rest.substr(1), EncodeSet::fragment);

    std::string& href = url.href_;
    href = url.scheme_ + ":";
    if (has_host) {
        href += "//";
        if (!username.empty() || !password.empty()) {
            href += username;
            if (!password.empty()) href += ":" + password;
            href += "@";
        }
        href += url.host_;
        if (url.port_) href += ":" + std::to_string(*url.port_);
    }
    if (opaque_path) {
        href += *opaque_path;
    } else {
        if (!has_host && path.size() > 1 && path[0].empty()) href += "/.";
        for (const std::string& segment : path) href += "/" + segment;
    }
    if (query) href += "?" + *query;
    if (fragment) href += "#" + *fragment;
    return url;
}

}  // namespace installer_commons::platform::url

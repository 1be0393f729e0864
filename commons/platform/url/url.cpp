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

// The pieces of a URL as they are read, before they are serialised.
struct Parts {
    std::string scheme;
    bool special = false;
    std::string username, password;
    bool has_host = false;
    std::string host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    std::optional<std::string> opaque_path;
    std::optional<std::string> query, fragment;

    bool is_slash(char c) const { return c == '/' || (special && c == '\\'); }
};

using Step = std::expected<void, std::string>;

std::size_t take_until(std::string_view text, auto stop) {
    std::size_t i = 0;
    while (i < text.size() && !stop(text[i])) ++i;
    return i;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string cleaned_input(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    return input;
}

// The scheme, lower-cased, up to its ':'; answers what follows the colon.
std::expected<std::string_view, std::string> read_scheme(std::string_view input, Parts& parts) {
    std::size_t p = 0;
    if (input.empty() || !is_alpha(input[0])) return Fault("relative URL without a base");
    while (p < input.size() &&
           (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
        parts.scheme += lower(input[p++]);
    if (p >= input.size() || input[p] != ':') return Fault("relative URL without a base");
    parts.special = is_special(parts.scheme);
    return input.substr(p + 1);
}

Step read_port(std::string_view port_text, Parts& parts) {
    if (port_text.empty()) return {};
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (!is_digit(c)) return Fault("invalid port");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return Fault("port out of range");
    }
    if (default_port(parts.scheme) != static_cast<std::uint16_t>(port)) parts.port = static_cast<std::uint16_t>(port);
    return {};
}

// "user:password@host:port", each part but the host optional.
Step read_authority(std::string_view authority, Parts& parts) {
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        std::size_t colon = credentials.find(':');
        parts.username = percent_encode(credentials.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos)
            parts.password = percent_encode(credentials.substr(colon + 1), EncodeSet::userinfo);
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
        if (parts.special) return Fault("empty host");
        if (port_text || !parts.username.empty() || !parts.password.empty()) return Fault("empty host");
        parts.host.clear();
    } else {
        auto host = parse_host(host_text, parts.special);
        if (!host) return std::unexpected(host.error());
        parts.host = *host;
    }
    if (port_text)
        if (auto port = read_port(*port_text, parts); !port) return port;
    parts.has_host = true;
    return {};
}

// "file://host/": a drive letter in the host's place starts the path instead.
Step read_file_host(std::string_view& rest, Parts& parts) {
    parts.has_host = true;  // file URLs always have a (possibly empty) host
    if (rest.size() < 2 || !parts.is_slash(rest[0]) || !parts.is_slash(rest[1])) return {};
    rest.remove_prefix(2);
    std::size_t end = take_until(rest, [&](char c) { return parts.is_slash(c) || c == '?' || c == '#'; });
    std::string_view host_text = rest.substr(0, end);
    if (is_drive_letter(host_text)) return {};  // "file://C:/x"
    if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host) return std::unexpected(host.error());
        parts.host = *host == "localhost" ? "" : *host;
    }
    rest.remove_prefix(end);
    return {};
}

// What follows the scheme up to the path: the host of a file URL, the
// authority of a special URL (slashes optional) or of "//…", or, for any
// other non-special URL not starting with '/', the opaque path.
Step read_authority_or_opaque_path(std::string_view& rest, Parts& parts) {
    if (parts.scheme == "file") return read_file_host(rest, parts);
    if (parts.special) {
        while (!rest.empty() && parts.is_slash(rest.front())) rest.remove_prefix(1);
        std::size_t end = take_until(rest, [&](char c) { return parts.is_slash(c) || c == '?' || c == '#'; });
        if (auto status = read_authority(rest.substr(0, end), parts); !status) return status;
        rest.remove_prefix(end);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        std::size_t end = take_until(rest, [](char c) { return c == '/' || c == '?' || c == '#'; });
        if (auto status = read_authority(rest.substr(0, end), parts); !status) return status;
        rest.remove_prefix(end);
    } else if (rest.empty() || rest.front() != '/') {
        std::size_t end = take_until(rest, [](char c) { return c == '?' || c == '#'; });
        parts.opaque_path = percent_encode(rest.substr(0, end), EncodeSet::c0);
        rest.remove_prefix(end);
    }
    return {};
}

// The segments, with "." and ".." resolved as they come.
void read_path(std::string_view& rest, Parts& parts) {
    std::size_t end = take_until(rest, [](char c) { return c == '?' || c == '#'; });
    std::string_view path_text = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!parts.special && path_text.empty()) return;
    if (!path_text.empty() && parts.is_slash(path_text.front())) path_text.remove_prefix(1);
    auto& path = parts.path;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path_text.size(); ++i) {
        if (i < path_text.size() && !parts.is_slash(path_text[i])) continue;
        std::string_view segment = path_text.substr(start, i - start);
        bool last = i == path_text.size();
        start = i + 1;
        if (is_double_dot(segment)) {
            bool keep_drive = parts.scheme == "file" && path.size() == 1 && is_drive_letter(path[0], true);
            if (!path.empty() && !keep_drive) path.pop_back();
            if (last) path.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) path.emplace_back();
        } else {
            std::string encoded = percent_encode(segment, EncodeSet::path);
            if (parts.scheme == "file" && path.empty() && is_drive_letter(encoded)) encoded[1] = ':';
            path.push_back(std::move(encoded));
        }
    }
}

void read_query_and_fragment(std::string_view rest, Parts& parts) {
    if (!rest.empty() && rest.front() == '?') {
        rest.remove_prefix(1);
        std::size_t end = rest.find('#');
        parts.query = percent_encode(rest.substr(0, end), parts.special ? EncodeSet::special_query : EncodeSet::query);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (!rest.empty() && rest.front() == '#') parts.fragment = percent_encode(rest.substr(1), EncodeSet::fragment);
}

std::string serialize(const Parts& parts) {
    std::string href = parts.scheme + ":";
    if (parts.has_host) {
        href += "//";
        if (!parts.username.empty() || !parts.password.empty()) {
            href += parts.username;
            if (!parts.password.empty()) href += ":" + parts.password;
            href += "@";
        }
        href += parts.host;
        if (parts.port) href += ":" + std::to_string(*parts.port);
    }
    if (parts.opaque_path) {
        href += *parts.opaque_path;
    } else {
        if (!parts.has_host && parts.path.size() > 1 && parts.path[0].empty()) href += "/.";
        for (const std::string& segment : parts.path) href += "/" + segment;
    }
    if (parts.query) href += "?" + *parts.query;
    if (parts.fragment) href += "#" + *parts.fragment;
    return href;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view raw) {
    const std::string input = cleaned_input(raw);
    Parts parts;
    auto rest = read_scheme(input, parts);
    if (!rest) return std::unexpected(std::move(rest.error()));
    if (auto read = read_authority_or_opaque_path(*rest, parts); !read) return std::unexpected(std::move(read.error()));
    if (!parts.opaque_path) read_path(*rest, parts);
    read_query_and_fragment(*rest, parts);

    Url url;
    url.href_ = serialize(parts);
    url.scheme_ = std::move(parts.scheme);
    url.host_ = std::move(parts.host);
    url.port_ = parts.port;
    return url;
}

}  // namespace installer_commons::platform::url

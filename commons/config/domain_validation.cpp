/*
 * Decides whether a text can serve as a deployment domain and, if not, reports the first rule it
 * breaks. validate_domain goes from plain substring searches to character scans, then to the
 * address and hostname checks, and last to the top-level label alone. The parsers share no state:
 * each takes a string_view by value and cuts parsed pieces off its front, so the caller's view
 * stays intact. The order of the checks is part of the behaviour, because many inputs break
 * several rules at once.
 */
#include "commons/config/domain_validation.h"

#include <string>

#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"

namespace installer_commons::config {
namespace {

constexpr std::string_view hostname_field = "hostname";
// Counts bytes with the dots included, so it also caps names whose labels are all short enough.
constexpr std::size_t max_hostname_length = 253;
constexpr std::size_t max_label_length = 63;

// Range comparisons do not depend on the locale and are well defined for negative char values,
// which the <cctype> functions are not.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool contains_white_space(std::string_view text) {
    // The loop has no step of its own and relies on decode_utf8 to advance `at`, also when it
    // yields no character. Such a position is passed over, not taken for white space.
    for (std::size_t at = 0; at < text.size();) {
        auto c = base::decode_utf8(text, at);
        if (c && is_white_space(*c)) return true;
    }
    return false;
}

bool contains_non_ascii(std::string_view text) {
    for (char c : text) {
        // The cast keeps the test independent of whether char is signed. The high bit is set in
        // every byte of a multi-byte UTF-8 sequence.
        if (static_cast<unsigned char>(c) & 0x80) return true;
    }
    return false;
}

// One to three digits, at most 255, no leading zero unless the number is 0.
bool is_ipv4_number(std::string_view part) {
    // The limit of three digits also keeps `number` at 999 or less, so the sum cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int number = 0;
    for (char c : part) {
        if (!is_ascii_digit(c)) return false;
        number = number * 10 + (c - '0');
    }
    if (part.size() > 1 && part[0] == '0') return false;
    return number <= 255;
}

bool is_ipv4(std::string_view text) {
    int parts = 0;
    for (;;) {
        std::size_t dot = text.find('.');
        // Without a further dot, `dot` is npos and substr yields the whole rest, so the last part
        // is checked before the loop ends. "1.2.3." leaves an empty last part and fails here.
        if (!is_ipv4_number(text.substr(0, dot))) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Counts the 16-bit groups of a run of ":"-separated groups, the last of
// which may be a dotted IPv4 address (two groups) when `ipv4_allowed`. The
// empty text is zero groups; -1 means malformed.
int ipv6_groups(std::string_view text, bool ipv4_allowed) {
    if (text.empty()) return 0;
    int groups = 0;
    for (;;) {
        std::size_t colon = text.find(':');
        std::string_view group = text.substr(0, colon);
        if (colon == std::string_view::npos && ipv4_allowed && group.find('.') != std::string_view::npos) {
            return is_ipv4(group) ? groups + 2 : -1;
        }
        // An empty group comes from a colon at either end, as in ":1", and makes the run
        // malformed.
        if (group.empty() || group.size() > 4) return -1;
        for (char c : group) {
            if (!is_hex_digit(c)) return -1;
        }
        ++groups;
        if (colon == std::string_view::npos) return groups;
        text.remove_prefix(colon + 1);
    }
}

bool is_ipv6(std::string_view text) {
    std::size_t gap = text.find("::");
    // Without "::" nothing is filled in, so all eight groups must be written out.
    if (gap == std::string_view::npos) return ipv6_groups(text, true) == 8;
    std::string_view head = text.substr(0, gap);
    std::string_view tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return false;
    int head_groups = ipv6_groups(head, false);
    int tail_groups = ipv6_groups(tail, true);
    // "::" stands for at least one group of zeros.
    return head_groups >= 0 && tail_groups >= 0 && head_groups + tail_groups <= 7;
}

ValidationResult domain_error(std::string_view code, std::string message, std::string_view domain) {
    FieldErrors errors;
    errors.add(hostname_field,
               FieldError(std::string(code), std::move(message)).with_param("value", std::string(domain)));
    return errors;
}

}  // namespace

std::expected<void, FieldError> validate_hostname_syntax(std::string_view text) {
    auto invalid = [] { return std::unexpected(FieldError("Invalid hostname")); };
    // The character set is settled for the whole text first, so the label loop below only has to
    // look at lengths and hyphens.
    for (char c : text) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.') return invalid();
    }
    if (text.empty() || text.size() > max_hostname_length) return invalid();
    for (;;) {
        std::size_t dot = text.find('.');
        std::string_view label = text.substr(0, dot);
        // The empty check must come first, since front() and back() need at least one character.
        // "example.com." ends in an empty label and is refused.
        if (label.empty() || label.size() > max_label_length || label.front() == '-' || label.back() == '-') {
            return invalid();
        }
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return {};
}

std::expected<void, FieldError> validate_ip_address(std::string_view text) {
    if (is_ipv4(text) || is_ipv6(text)) return {};
    return std::unexpected(FieldError("Invalid IP address"));
}

ValidationResult validate_domain(std::string_view domain) {
    if (domain.empty()) return domain_error("domain_required", "Required", domain);
    if (domain.find("://") != std::string_view::npos) {
        return domain_error("domain_scheme", "Remove the protocol prefix (e.g. https://)", domain);
    }
    if (domain.find('/') != std::string_view::npos) {
        return domain_error("domain_path", "Enter the domain only, without a path", domain);
    }
    if (domain.find('*') != std::string_view::npos) {
        return domain_error("domain_wildcard", "Wildcard domains are not supported", domain);
    }
    if (domain.find(':') != std::string_view::npos)
        return domain_error("domain_port", "Remove the port number", domain);
    // Before the ASCII rule, so that a no-break space is reported as a space.
    if (contains_white_space(domain)) return domain_error("domain_whitespace", "Domain cannot contain spaces", domain);
    if (contains_non_ascii(domain)) {
        // "…" is U+2026.
        return domain_error("domain_non_ascii",
                            "Use the punycode form (xn--\xE2\x80\xA6"
                            ") for international domains",
                            domain);
    }
    if (validate_ip_address(domain)) {
        return domain_error("domain_is_ip", "Enter a domain name, not an IP address", domain);
    }
    if (!validate_hostname_syntax(domain)) {
        // "—" is U+2014.
        return domain_error("domain_syntax",
                            "Invalid domain \xE2\x80\x94"
                            " check for empty parts, stray hyphens, or a part longer than 63 characters",
                            domain);
    }
    std::size_t last_dot = domain.rfind('.');
    if (last_dot == std::string_view::npos) {
        return domain_error("domain_not_fqdn", "Enter a fully-qualified domain (e.g. example.com)", domain);
    }
    std::string_view top_level = domain.substr(last_dot + 1);
    // The loop below can only turn this flag off, so one digit or hyphen is enough to refuse the
    // label, as in "c0m".
    bool letters_only = top_level.size() >= 2 && top_level.size() <= max_label_length;
    for (char c : top_level) letters_only = letters_only && is_ascii_letter(c);
    if (!letters_only) {
        return domain_error("domain_tld", "The top-level domain must be letters only (e.g. .com)", domain);
    }
    return std::nullopt;
}

}  // namespace installer_commons::config

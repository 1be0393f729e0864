/*
 * Checks an e-mail address by splitting it at the last "@" and testing the two sides separately.
 * The local part must be ASCII, while a domain that fails the ASCII rules gets a second chance
 * after IDNA conversion. Bracketed address literals are passed to the IP check used for deployment
 * domains.
 */
#include "commons/config/email_validation.h"

#include <idn2.h>

#include <memory>
#include <string>

#include "commons/base/utf8.h"
#include "commons/config/domain_validation.h"

namespace installer_commons::config {
namespace {

// Counts decoding steps, not bytes, so a two-byte character counts once. Progress depends on
// decode_utf8 advancing `at`.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        base::decode_utf8(text, at);
        ++count;
    }
    return count;
}

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_valid_local_part(std::string_view local) {
    if (local.empty()) return false;
    // The dot is an ordinary member of this set, so its position does not matter: "a..b" passes.
    constexpr std::string_view specials = ".!#$%&'*+/=?^_`{|}~-";
    for (char c : local) {
        if (!is_ascii_alphanumeric(c) && specials.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool is_valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    // Both ends are tested apart because the loop below would accept a hyphen there.
    if (!is_ascii_alphanumeric(label.front()) || !is_ascii_alphanumeric(label.back())) return false;
    for (char c : label) {
        if (!is_ascii_alphanumeric(c) && c != '-') return false;
    }
    return true;
}

bool is_valid_label_sequence(std::string_view domain) {
    for (;;) {
        auto dot = domain.find('.');
        if (!is_valid_label(domain.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        domain.remove_prefix(dot + 1);
    }
}

// "[" address "]" at the end of the domain part, the address made of
// hexadecimal digits, ":" and "." and valid as IPv4 or IPv6.
bool ends_with_address_literal(std::string_view domain) {
    if (domain.empty() || domain.back() != ']') return false;
    auto open = domain.rfind('[');
    if (open == std::string_view::npos) return false;
    // The 2 stands for the brackets: "[::1]" has size 5 and `open` 0, leaving 3 characters. The
    // last character is "]", so `open` is at most size - 2 and the subtraction cannot wrap.
    std::string_view address = domain.substr(open + 1, domain.size() - open - 2);
    if (address.empty()) return false;
    for (char c : address) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.') return false;
    }
    return validate_ip_address(address).has_value();
}

bool is_valid_domain_part(std::string_view domain) {
    return is_valid_label_sequence(domain) || ends_with_address_literal(domain);
}

std::optional<std::string> idna_to_ascii(std::string_view domain) {
    std::string input(domain);
    // c_str() is read up to the first NUL, so without this test only the text before it would be
    // converted and judged.
    if (input.find('\0') != std::string::npos) return std::nullopt;
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::nullopt;
    // libidn2 allocates the result, which must go back through idn2_free; the owner does that even
    // if building the string throws.
    std::unique_ptr<char, decltype(&idn2_free)> owner(converted, idn2_free);
    return std::string(converted);
}

}  // namespace

bool is_valid_email(std::string_view text) {
    auto at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    // The limits apply to the characters as entered, before any conversion to punycode.
    if (character_count(local) > 64 || character_count(domain) > 255) return false;
    if (!is_valid_local_part(local)) return false;
    // Conversion is tried only when the domain fails as it stands, so plain names and address
    // literals never reach IDNA.
    if (is_valid_domain_part(domain)) return true;
    auto ascii = idna_to_ascii(domain);
    return ascii && is_valid_domain_part(*ascii);
}

}  // namespace installer_commons::config

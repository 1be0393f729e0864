#pragma once
// Whether a text is an acceptable deployment domain (the DNS name the
// platform is reached at and certificates are issued for), and when it is
// not, the one thing the operator should fix first.

#include <expected>
#include <string_view>

#include "commons/config/validation.h"

namespace installer_commons::config {

// Nothing when acceptable; else one error under "hostname" with the code and
// message of the first rule that fails and the input as "value". The input is
// used as given: no trimming, no case folding.
ValidationResult validate_domain(std::string_view domain);

// ASCII letters, digits, "-" and "."; 1 to 253 bytes; every dot-separated
// label 1 to 63 bytes, neither starting nor ending with "-". Fails with code
// "Invalid hostname", no message, no parameters.
std::expected<void, FieldError> validate_hostname_syntax(std::string_view text);

// Passes when the whole text is an IPv4 address in dotted-decimal form (no
// leading zeros) or an IPv6 address in its textual form. Fails with code
// "Invalid IP address" and no message.
std::expected<void, FieldError> validate_ip_address(std::string_view text);

}  // namespace installer_commons::config

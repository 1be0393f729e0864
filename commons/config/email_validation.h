#pragma once
// The e-mail address rule of the configuration's inputs (the sender of the
// platform's mail): a local part and a domain part, the domain in ASCII or in
// an international form that IDNA turns into ASCII.

#include <string_view>

namespace installer_commons::config {

// True when the text is split at its last "@" into a local part of at most 64
// characters drawn from ASCII letters, digits and .!#$%&'*+/=?^_`{|}~- and a
// domain part of at most 255 characters that is either dot-separated labels
// (1 to 63 letters, digits or hyphens, starting and ending with a letter or
// digit; one label is enough) or ends with a bracketed IPv4 or IPv6 address
// literal. A domain failing that is converted by IDNA (UTS #46, punycode) and
// checked again.
bool is_valid_email(std::string_view text);

}  // namespace installer_commons::config

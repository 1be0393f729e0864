#pragma once
// The built-in list of well-known public certificate authorities that the
// SMTP check verifies a mail server's certificate against. It is a snapshot
// of the build machine's Debian ca-certificates bundle (the Mozilla
// selection) taken when the program is built, so the check behaves the same
// on every machine the program runs on, whatever their own store holds.

#include <cstddef>
#include <string_view>

namespace installer_commons::checks {

// The certificates as concatenated PEM blocks.
std::string_view public_certificate_authorities_pem();
std::size_t public_certificate_authority_count();

}  // namespace installer_commons::checks

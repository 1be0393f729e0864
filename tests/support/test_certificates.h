#pragma once
// Keys and certificates made while a test runs, for the loopback HTTPS
// stand-ins: an authority, the server certificates it signs for an address,
// and client certificates.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace installer_tests {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&::X509_free)>;

// A fresh P-256 key.
KeyPtr new_key();

// A certificate for `key` named by `common_name` (and `organization` as its
// group), signed by the issuer, or by itself when there is none. An
// authority can sign others; otherwise it serves the `alt_names`
// ("IP:127.0.0.1,DNS:localhost") or, without them, authenticates a client.
// Valid from an hour ago for a day.
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, const std::string& organization, X509* issuer,
                         EVP_PKEY* issuer_key, bool authority, const std::string& alt_names);

std::string pem_of(X509* cert);
std::string pem_of(EVP_PKEY* key);
std::string common_name(X509* cert);

}  // namespace installer_tests

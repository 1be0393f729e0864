/*
 * Makes throwaway P-256 keys and X.509 certificates in memory with OpenSSL and turns them into PEM
 * text. An authority has to exist before the certificates it signs: its certificate and key go
 * into make_certificate as the issuer pair, while null for both gives a self-signed one. The smart
 * pointers own the OpenSSL objects, and the raw pointers passed in are only borrowed.
 */
#include "tests/support/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace installer_tests {
namespace {

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so the extension made here is still ours to free.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = ::X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension) {
        ::X509_add_ext(cert, extension, -1);
        ::X509_EXTENSION_free(extension);
    }
}

}  // namespace

KeyPtr new_key() { return KeyPtr(::EVP_EC_gen("P-256"), &::EVP_PKEY_free); }

CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, const std::string& organization, X509* issuer,
                         EVP_PKEY* issuer_key, bool authority, const std::string& alt_names) {
    // Issuer and serial together identify a certificate, so the counter gives each one made in
    // this process its own number, also when several threads make them.
    static std::atomic<long> serial{1};
    // Version numbers are encoded from zero, so the 2 set next means X.509 v3, the version that
    // allows extensions.
    CertPtr cert(::X509_new(), &::X509_free);
    ::X509_set_version(cert.get(), 2);
    ::ASN1_INTEGER_set(::X509_get_serialNumber(cert.get()), serial++);
    ::X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    ::X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    ::X509_set_pubkey(cert.get(), key);
    // This pointer belongs to the certificate: entries added through it change the subject in
    // place, and it must not be freed.
    X509_NAME* name = ::X509_get_subject_name(cert.get());
    if (!organization.empty())
        ::X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(organization.c_str()), -1, -1, 0);
    ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0);
    ::X509_set_issuer_name(cert.get(), issuer ? ::X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (authority) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, alt_names.empty() ? "clientAuth" : "serverAuth");
        if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    }
    ::X509_sign(cert.get(), issuer_key ? issuer_key : key, ::EVP_sha256());
    // Signing comes last because the signature covers the fields and extensions set above;
    // changing one afterwards would invalidate it.
    return cert;
}

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new(::BIO_s_mem()), &::BIO_free);
    ::PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero and goes away
    // with the BIO, so the text is copied by size before returning.
    long size = ::BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new(::BIO_s_mem()), &::BIO_free);
    ::PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = ::BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A subject without a common name leaves the zeroed buffer as it was and gives an empty text; a
// name over 255 bytes is cut.
std::string common_name(X509* cert) {
    char buffer[256] = {};
    ::X509_NAME_get_text_by_NID(::X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
    return buffer;
}

}  // namespace installer_tests

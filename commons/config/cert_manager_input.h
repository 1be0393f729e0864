#pragma once
// The cert-manager input section: how the platform's TLS certificates are
// obtained. The method is chosen by the `type` key beside its own keys.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commons/base/secret_text.h"
#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

// `type: manual`: the operator's certificate and key files.
struct Manual {
    std::string cert_path;
    std::string key_path;
    // The files the paths name: the document keeps them as written, and "~"
    // is the home folder wherever a file is checked or read.
    std::string cert_file() const;
    std::string key_file() const;
    friend bool operator==(const Manual&, const Manual&) = default;
};

// `type: http01`.
struct Http01 {
    std::string email;
    friend bool operator==(const Http01&, const Http01&) = default;
};

enum class Dns01Provider { cloudflare, route53, digitalocean, hetzner, rfc2136 };

std::string_view to_string(Dns01Provider provider);

struct Route53Resolver {
    std::string region;
    std::string hosted_zone_id;  // `hostedZoneID`; empty when absent
    friend bool operator==(const Route53Resolver&, const Route53Resolver&) = default;
};

struct Rfc2136Resolver {
    std::string nameserver;      // `nameserver`
    std::string tsig_key_name;   // `tsigKeyName`
    std::string tsig_algorithm;  // `tsigAlgorithm`
    friend bool operator==(const Rfc2136Resolver&, const Rfc2136Resolver&) = default;
};

// Either, both or neither; nothing ties them to the provider.
struct Dns01Resolver {
    std::optional<Route53Resolver> route53;
    std::optional<Rfc2136Resolver> rfc2136;
    friend bool operator==(const Dns01Resolver&, const Dns01Resolver&) = default;
};

// "cluster-issuer-dns01": the value of a missing `secret_name`.
std::string default_dns01_secret_name();

// `type: dns01`. The credentials are handed whole to the DNS-01 secret, kept
// sorted by key. They are written to the document as they stand.
struct Dns01 {
    std::string secret_name = default_dns01_secret_name();
    Dns01Provider provider = Dns01Provider::cloudflare;
    std::string email;
    std::map<std::string, base::SecretText> credentials;
    Dns01Resolver resolver;
    friend bool operator==(const Dns01&, const Dns01&) = default;
};

using CertManagerIssuer = std::variant<Manual, Http01, Dns01>;

struct CertManagerInput {
    CertManagerIssuer issuer;
    friend bool operator==(const CertManagerInput&, const CertManagerInput&) = default;
};

// Reading and writing (the section's values are strictly typed: see ReadForm).
platform::yaml::ReadResult<CertManagerInput> read_cert_manager_input(const platform::yaml::Node& node,
                                                                     const platform::yaml::ReadForm& form);
platform::yaml::YamlValue write_cert_manager_input(const CertManagerInput& input);

}  // namespace installer_commons::config

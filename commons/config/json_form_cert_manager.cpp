/*
 * Reads the certificate section from parsed JSON into one of three kinds: manual, HTTP-01 or
 * DNS-01. The kind is settled first from the "type" member, and only then are the other members
 * read against that kind's own keys. Nested readers handle the DNS-01 provider, credentials and
 * resolver, and pass the first error up unchanged. Callbacks receive a field's position in the
 * keys array, so that array and its callback must change together.
 */
#include "commons/config/json_form_sections.h"

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "commons/base/secret_text.h"

namespace installer_commons::config::json_form {
namespace {

// The position matched here is cast to Dns01Provider, so the order has to follow that enum;
// "route53" yields the enumerator with value 1.
constexpr std::array<std::string_view, 5> dns_providers = {"cloudflare", "route53", "digitalocean", "hetzner",
                                                           "rfc2136"};

// A provider named by its text, or by a one-key object whose value is null or
// an empty object.
JsonRead<Dns01Provider> read_dns_provider(const json& value) {
    auto choice = read_choice(value, dns_providers);
    if (!choice) return std::unexpected(std::move(choice.error()));
    const json* content = choice->content;
    // An empty object is let through here because read_unit_content accepts only a bare name or
    // null: {"route53": {}} passes, while {"route53": 1} fails as an invalid type.
    if (content && !(content->is_object() && content->empty())) {
        if (Done unit = read_unit_content(*choice); !unit) return std::unexpected(std::move(unit.error()));
    }
    return static_cast<Dns01Provider>(choice->index);
}

JsonRead<std::map<std::string, base::SecretText>> read_credentials(const json& value) {
    if (!value.is_object()) return invalid_type(value, "a map");
    std::map<std::string, base::SecretText> credentials;
    for (auto member = value.begin(); member != value.end(); ++member) {
        auto text = read_string(member.value());
        if (!text) return std::unexpected(std::move(text.error()));
        // Keys within one object are unique, so emplace does not drop a member.
        credentials.emplace(member.key(), base::SecretText::take(std::move(*text)));
    }
    return credentials;
}

JsonRead<Route53Resolver> read_route53(const json& value) {
    // As an array, one element is enough: it fills region and leaves hosted_zone_id at its
    // default. A null hostedZoneID is refused, since read_string takes only strings.
    static constexpr std::array<Key, 2> keys{{{"region", true}, {"hostedZoneID"}}};
    Route53Resolver resolver;
    auto read = read_record(value, {"struct Route53Resolver", keys, true}, [&](std::size_t field, const json& member) {
        return store(field == 0 ? resolver.region : resolver.hosted_zone_id, read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return resolver;
}

JsonRead<Rfc2136Resolver> read_rfc2136(const json& value) {
    // All three are required, so an array of two fails with "invalid length 2, expected struct
    // Rfc2136Resolver with 3 elements".
    static constexpr std::array<Key, 3> keys{{{"nameserver", true}, {"tsigKeyName", true}, {"tsigAlgorithm", true}}};
    Rfc2136Resolver resolver;
    auto read = read_record(value, {"struct Rfc2136Resolver", keys, true}, [&](std::size_t field, const json& member) {
        return store(field == 0   ? resolver.nameserver
                     : field == 1 ? resolver.tsig_key_name
                                  : resolver.tsig_algorithm,
                     read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return resolver;
}

JsonRead<Dns01Resolver> read_resolver(const json& value) {
    static constexpr std::array<Key, 2> keys{{{"route53"}, {"rfc2136"}}};
    Dns01Resolver resolver;
    auto read = read_record(value, {"struct Dns01Resolver", keys, true}, [&](std::size_t field, const json& member) {
        if (field == 0) return store_optional(resolver.route53, member, read_route53);
        return store_optional(resolver.rfc2136, member, read_rfc2136);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return resolver;
}

}  // namespace

JsonRead<CertManagerInput> read_cert_manager(const json& value) {
    static constexpr std::array<std::string_view, 3> kinds = {"manual", "http01", "dns01"};
    // The numbers 0 to 2 select a kind just as the names do, so a "type" of 2 is dns01 and 3 is an
    // invalid value. The final false refuses the array form, which is why the cases below can call
    // read_members directly.
    auto tagged = read_tagged(value, "type", "struct CertManagerInput", kinds, kinds.size(), false);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    switch (tagged->kind) {
        case 0: {
            static constexpr std::array<Key, 2> keys{{{"cert_path", true}, {"key_path", true}}};
            Manual manual;
            auto read = read_members(
                value, {"struct Manual", keys, true},
                [&](std::size_t field, const json& member) {
                    // The second argument of read_string changes only the error wording; the path
                    // itself is not looked up here.
                    return store(field == 0 ? manual.cert_path : manual.key_path, read_string(member, "path string"));
                },
                "type");
            if (!read) return std::unexpected(std::move(read.error()));
            return CertManagerInput{std::move(manual)};
        }
        case 1: {
            static constexpr std::array<Key, 1> keys{{{"email", true}}};
            Http01 http01;
            auto read = read_members(
                value, {"struct Http01", keys, true},
                [&](std::size_t, const json& member) { return store(http01.email, read_string(member)); }, "type");
            if (!read) return std::unexpected(std::move(read.error()));
            return CertManagerInput{std::move(http01)};
        }
        default: {
            static constexpr std::array<Key, 5> keys{
                {{"secret_name"}, {"provider", true}, {"email"}, {"credentials"}, {"resolver"}}};
            Dns01 dns01;
            // An object's members come in key order, so bad credentials are reported before a bad
            // provider, and a missing provider only after the members present have been read.
            // Omitted optional keys keep the defaults of Dns01.
            auto read = read_members(
                value, {"struct Dns01", keys, true},
                [&](std::size_t field, const json& member) -> Done {
                    switch (field) {
                        case 0: return store(dns01.secret_name, read_string(member));
                        case 1: return store(dns01.provider, read_dns_provider(member));
                        case 2: return store(dns01.email, read_string(member));
                        case 3: return store(dns01.credentials, read_credentials(member));
                        default: return store(dns01.resolver, read_resolver(member));
                    }
                },
                "type");
            if (!read) return std::unexpected(std::move(read.error()));
            return CertManagerInput{std::move(dns01)};
        }
    }
}

}  // namespace installer_commons::config::json_form

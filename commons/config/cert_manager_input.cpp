/*
 * Turns the cert_manager section of the YAML document into a CertManagerInput and back. Reading
 * first splits off the `type` key, then hands the remaining entries to the reader for that kind,
 * and the first error found ends the read and travels up as a std::unexpected. Writing goes the
 * other way, from the variant held in `issuer` to a mapping that starts with `type`. The writer
 * fills in absent optional texts, so what it writes can be read back to an equal value. The name
 * tables here supply both the matching of provider names and the lists shown in error messages.
 */
#include "commons/config/cert_manager_input.h"

#include <array>

#include "commons/base/files.h"
#include "commons/config/text_fields.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::config {

using platform::yaml::invalid_type;
using platform::yaml::is_null;
using platform::yaml::missing_field;
using platform::yaml::Node;
using platform::yaml::NodeEntry;
using platform::yaml::read_fields;
using platform::yaml::read_text;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;
using platform::yaml::record_entries;
using platform::yaml::split_internal_tag;
using platform::yaml::unknown_variant;
using platform::yaml::YamlValue;

// Expanded on each call and not stored, so comparison and the writer keep working on the path as
// the operator wrote it.
std::string Manual::cert_file() const { return base::expand_tilde(cert_path); }
std::string Manual::key_file() const { return base::expand_tilde(key_path); }

namespace {

// Serves only the unknown-variant message. The branches in read_cert_manager_input compare against
// their own literals, so a new kind has to be added in both places.
constexpr std::array<std::string_view, 3> issuer_kinds = {"manual", "http01", "dns01"};
// Indexed by the numeric value of Dns01Provider: "hetzner" is at index 3, as is
// Dns01Provider::hetzner. Reading and to_string both cast between the two, so the order here must
// match the enum.
constexpr std::array<std::string_view, 5> dns01_provider_names = {"cloudflare", "route53", "digitalocean", "hetzner",
                                                                  "rfc2136"};

// Reads a record of text fields, all required, missing ones reported in
// declared order.
template <std::size_t N>
ReadResult<std::array<std::string, N>> read_required_texts(const Node& node, std::span<const NodeEntry> entries,
                                                           std::initializer_list<std::string_view> keys,
                                                           const ReadForm& form) {
    // Optionals tell a key that was absent from one given as an empty string; only the former is
    // an error.
    std::array<std::optional<std::string>, N> values;
    auto read = read_fields(entries, keys, [&](std::string_view key, const Node& value) {
        // The position of the key in `keys` is its slot in `values`. This relies on `keys` holding
        // exactly N names and on the callback seeing only listed keys, since an unlisted one would
        // leave index at N, past the end.
        std::size_t index = 0;
        for (std::string_view listed : keys) {
            if (listed == key) break;
            ++index;
        }
        return text_into(values[index], value, form);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    std::array<std::string, N> out;
    std::size_t index = 0;
    // Runs only after the present fields have been read, so a value of the wrong type is reported
    // before a missing key.
    for (std::string_view key : keys) {
        if (!values[index]) return std::unexpected(missing_field(key, node));
        out[index] = std::move(*values[index]);
        ++index;
    }
    return out;
}

// Unlike the records here, the keys are free, so there is no list to check them against. An empty
// map is accepted, while null, a sequence or a mapping with a tag outside the core schema is
// refused. Under the strict form a value such as 123456 must be quoted to count as text.
ReadResult<std::map<std::string, base::SecretText>> read_credentials(const Node& node, const ReadForm& form) {
    if (!node.is_mapping() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(invalid_type(node, "a map", form));
    std::map<std::string, base::SecretText> credentials;
    for (const NodeEntry& entry : node.entries()) {
        auto key = read_text(*entry.key, form);
        if (!key) return std::unexpected(std::move(key.error()));
        auto value = read_text(*entry.value, form);
        // The key is added to the error so that the message can be placed at the credential it
        // concerns. It is moved from only afterwards, when the value has been read.
        if (!value) return std::unexpected(std::move(value.error()).within(*key));
        // A repeated key keeps its last value.
        credentials[std::move(*key)] = base::SecretText::take(std::move(*value));
    }
    return credentials;
}

// The two resolvers are read independently of each other and of the chosen provider. An empty
// mapping gives a Dns01Resolver with neither set.
ReadResult<Dns01Resolver> read_resolver(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct Dns01Resolver", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    Dns01Resolver resolver;
    auto read =
        read_fields(*entries, {"route53", "rfc2136"}, [&](std::string_view key, const Node& value) -> ReadResult<void> {
            // A null entry counts as absent, so `route53: ~` leaves the optional empty. That
            // leniency holds for the entries only: a null `resolver` itself is refused.
            if (is_null(value)) return {};
            if (key == "route53") {
                auto record = record_entries(value, "struct Route53Resolver", form);
                if (!record) return std::unexpected(std::move(record.error()));
                std::optional<std::string> region, hosted_zone_id;
                auto fields = read_fields(*record, {"region", "hostedZoneID"}, [&](std::string_view k, const Node& v) {
                    return text_into(k == "region" ? region : hosted_zone_id, v, form);
                });
                if (!fields) return std::unexpected(std::move(fields.error()));
                if (!region) return std::unexpected(missing_field("region", value));
                // The zone id is optional and becomes an empty string when absent, so absent and
                // empty can't be told apart later.
                resolver.route53 = Route53Resolver{std::move(*region), hosted_zone_id.value_or("")};
                return {};
            }
            auto record = record_entries(value, "struct Rfc2136Resolver", form);
            if (!record) return std::unexpected(std::move(record.error()));
            // The result is used by position, so the key order here must follow the member order
            // of Rfc2136Resolver.
            auto texts = read_required_texts<3>(value, *record, {"nameserver", "tsigKeyName", "tsigAlgorithm"}, form);
            if (!texts) return std::unexpected(std::move(texts.error()));
            resolver.rfc2136 = Rfc2136Resolver{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
            return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return resolver;
}

// `entries` are the section's fields to read, while `node` is the whole section and is used only
// to report a missing provider.
ReadResult<Dns01> read_dns01(const Node& node, std::span<const NodeEntry> entries, const ReadForm& form) {
    Dns01 dns01;
    std::optional<std::string> secret_name, email;
    std::optional<Dns01Provider> provider;
    auto read =
        read_fields(entries, {"secret_name", "provider", "email", "credentials", "resolver"},
                    [&](std::string_view key, const Node& value) -> ReadResult<void> {
                        if (key == "secret_name") return text_into(secret_name, value, form);
                        if (key == "email") return text_into(email, value, form);
                        if (key == "provider") {
                            auto name = read_text(value, form);
                            // Replaces the error from read_text, which speaks of a string, with
                            // one that asks for a variant identifier.
                            if (!name) return std::unexpected(invalid_type(value, "variant identifier", form));
                            // The match is exact and case-sensitive. The index found becomes the
                            // enum value, so "digitalocean" at index 2 gives
                            // Dns01Provider::digitalocean.
                            for (std::size_t i = 0; i < dns01_provider_names.size(); ++i)
                                if (dns01_provider_names[i] == *name) provider = static_cast<Dns01Provider>(i);
                            // Still empty here means no name matched: a repeated `provider` key is
                            // refused by read_fields, so no earlier value can linger.
                            if (!provider)
                                return std::unexpected(unknown_variant(*name, dns01_provider_names, value.mark()));
                            return {};
                        }
                        if (key == "credentials") {
                            auto credentials = read_credentials(value, form);
                            if (!credentials) return std::unexpected(std::move(credentials.error()));
                            dns01.credentials = std::move(*credentials);
                            return {};
                        }
                        auto resolver = read_resolver(value, form);
                        if (!resolver) return std::unexpected(std::move(resolver.error()));
                        dns01.resolver = std::move(*resolver);
                        return {};
                    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Dns01 has a default provider, but the document must name one; the default is never used
    // silently for a section that was read.
    if (!provider) return std::unexpected(missing_field("provider", node));
    dns01.provider = *provider;
    // Assigned only when present, so an absent key keeps the default name. A key given as an empty
    // string replaces it.
    if (secret_name) dns01.secret_name = std::move(*secret_name);
    if (email) dns01.email = std::move(*email);
    return dns01;
}

// Starts as an explicit mapping so that a resolver with neither entry is written as `{}`, which
// read_resolver accepts, where it would refuse null.
YamlValue write_resolver(const Dns01Resolver& resolver) {
    YamlValue out = YamlValue::mapping();
    if (resolver.route53)
        out.add("route53", YamlValue()
                               .add("region", YamlValue::text(resolver.route53->region))
                               .add("hostedZoneID", YamlValue::text(resolver.route53->hosted_zone_id)));
    if (resolver.rfc2136)
        out.add("rfc2136", YamlValue()
                               .add("nameserver", YamlValue::text(resolver.rfc2136->nameserver))
                               .add("tsigKeyName", YamlValue::text(resolver.rfc2136->tsig_key_name))
                               .add("tsigAlgorithm", YamlValue::text(resolver.rfc2136->tsig_algorithm)));
    return out;
}

}  // namespace

std::string_view to_string(Dns01Provider provider) { return dns01_provider_names[static_cast<std::size_t>(provider)]; }

std::string default_dns01_secret_name() { return "cluster-issuer-dns01"; }

// Dispatches on the tag. Keys belonging to another kind are ignored, so an http01 section may
// carry a leftover `provider`.
ReadResult<CertManagerInput> read_cert_manager_input(const Node& node, const ReadForm& outer_form) {
    // The section is typed strictly: its kind is only known once the whole
    // mapping is read, so every plain scalar is resolved first.
    const ReadForm form = outer_form.strict();
    auto tagged = split_internal_tag(node, "type", "struct CertManagerInput", form);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    if (tagged->tag == "manual") {
        // The key order matches the members of Manual, which is filled by position: index 0 is the
        // certificate, index 1 the key.
        auto texts = read_required_texts<2>(node, tagged->entries, {"cert_path", "key_path"}, form);
        if (!texts) return std::unexpected(std::move(texts.error()));
        return CertManagerInput{Manual{std::move((*texts)[0]), std::move((*texts)[1])}};
    }
    if (tagged->tag == "http01") {
        auto texts = read_required_texts<1>(node, tagged->entries, {"email"}, form);
        if (!texts) return std::unexpected(std::move(texts.error()));
        return CertManagerInput{Http01{std::move((*texts)[0])}};
    }
    if (tagged->tag == "dns01") {
        auto dns01 = read_dns01(node, tagged->entries, form);
        if (!dns01) return std::unexpected(std::move(dns01.error()));
        return CertManagerInput{std::move(*dns01)};
    }
    // The error takes its position from the value of `type` and not from the section as a whole.
    return std::unexpected(unknown_variant(tagged->tag, issuer_kinds, tagged->tag_node->mark()).within("type"));
}

YamlValue write_cert_manager_input(const CertManagerInput& input) {
    YamlValue out;
    if (const auto* manual = std::get_if<Manual>(&input.issuer)) {
        out.add("type", YamlValue::text("manual"));
        out.add("cert_path", YamlValue::text(manual->cert_path));
        out.add("key_path", YamlValue::text(manual->key_path));
    } else if (const auto* http01 = std::get_if<Http01>(&input.issuer)) {
        out.add("type", YamlValue::text("http01"));
        out.add("email", YamlValue::text(http01->email));
    } else {
        // Dns01 is the only alternative left here. A fourth one added to the variant would make
        // std::get throw until it has its own branch.
        const auto& dns01 = std::get<Dns01>(input.issuer);
        // An explicit mapping for the same reason as in write_resolver: no credentials must come
        // out as `{}`. The map's order makes the output sorted by key.
        YamlValue credentials = YamlValue::mapping();
        for (const auto& [key, value] : dns01.credentials)
            credentials.add(key, YamlValue::text(std::string(value.expose())));
        out.add("type", YamlValue::text("dns01"));
        out.add("secret_name", YamlValue::text(dns01.secret_name));
        out.add("provider", YamlValue::text(std::string(to_string(dns01.provider))));
        out.add("email", YamlValue::text(dns01.email));
        out.add("credentials", std::move(credentials));
        out.add("resolver", write_resolver(dns01.resolver));
    }
    return out;
}

}  // namespace installer_commons::config

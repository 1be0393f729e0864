/*
 * Turns sections of the run's configuration into JSON for charts and, where a provider has a
 * transform, writes the results of its expressions over that JSON. The shared `resolve` calls the
 * provider's own `values` and then binds and transforms what it returned. A missing section gives
 * JSON null, which is a value and not an error, so a transform still runs over it.
 */
#include "commons/engine/catalog/value_provider.h"

#include <type_traits>
#include <variant>

namespace installer_commons::engine::catalog {

using nlohmann::json;

// Without a transform the result of `values`, data or error, is returned unchanged. Otherwise the
// data serves twice: it is bound as what expressions read, and only then moved away as the base
// they write to.
base::Result<json> ValueProvider::resolve(const RunInputs& run, const TransformCall& call) const {
    auto data = values(run);
    if (!data || !transform_) return data;
    auto bound = bind_cel_data(*data);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return apply_transform(*transform_, *bound, std::move(*data), call);
}

namespace {

json resolver_json(const config::Dns01Resolver& resolver) {
    // Starts as an empty object because a default json is null; without any resolver the result is
    // {}.
    json object = json::object();
    if (resolver.route53)
        object["route53"] = {{"region", resolver.route53->region}, {"hostedZoneID", resolver.route53->hosted_zone_id}};
    if (resolver.rfc2136)
        object["rfc2136"] = {{"nameserver", resolver.rfc2136->nameserver},
                             {"tsigKeyName", resolver.rfc2136->tsig_key_name},
                             {"tsigAlgorithm", resolver.rfc2136->tsig_algorithm}};
    return object;
}

json issuer_json(const config::CertManagerIssuer& issuer) {
    return std::visit(
        [](const auto& chosen) -> json {
            using Issuer = std::decay_t<decltype(chosen)>;
            if constexpr (std::is_same_v<Issuer, config::Manual>) {
                return {{"type", "manual"}};
            } else if constexpr (std::is_same_v<Issuer, config::Http01>) {
                // The final branch takes any other alternative and compiles only if that has an
                // email, a provider and a resolver.
                return {{"type", "http01"}, {"email", chosen.email}};
            } else {
                return {{"type", "dns01"},
                        {"email", chosen.email},
                        {"dns01",
                         {{"type", config::to_string(chosen.provider)}, {"resolver", resolver_json(chosen.resolver)}}}};
            }
        },
        issuer);
}

}  // namespace

base::Result<json> ClusterIssuerValueProvider::values(const RunInputs& run) const {
    const auto& cert_manager = run.config.cert_manager;
    if (!cert_manager) return json(nullptr);
    return json{{"certManager", issuer_json(cert_manager->issuer)}};
}

base::Result<json> PlatformCoreValueProvider::values(const RunInputs& run) const {
    const auto& platform_core = run.config.platform_core;
    if (!platform_core) return json(nullptr);
    // Stays null when the section exists without an administrator, so "adminUser" is present
    // either way.
    json admin = nullptr;
    if (const auto& user = platform_core->admin_user)
        admin = {{"username", user->username},
                 {"firstName", user->first_name},
                 {"lastName", user->last_name},
                 {"email", user->email}};
    return json{{"adminUser", std::move(admin)}};
}

}  // namespace installer_commons::engine::catalog

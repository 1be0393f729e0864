#pragma once
// Value providers: parts of the operator's configuration, or of the run
// state, turned into JSON that a chart merges into its Helm values. A
// provider keeps nothing but the catalog entry's mapping and reads the run
// at each call, so it always reflects the current configuration.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/engine/catalog/run_inputs.h"
#include "commons/engine/catalog/transform.h"

namespace installer_commons::engine::catalog {

inline constexpr std::string_view cluster_issuer_provider_id = "cluster-issuer";
inline constexpr std::string_view platform_core_provider_id = "platform-core";
inline constexpr std::string_view installed_modules_provider_id = "installed-modules";

class ValueProvider {
public:
    virtual ~ValueProvider() = default;
    ValueProvider(const ValueProvider&) = delete;
    ValueProvider& operator=(const ValueProvider&) = delete;

    // The provider's data as read from the run now.
    virtual base::Result<nlohmann::json> values(const RunInputs& run) const = 0;
    // The catalog entry's `mapping`, when the entry has one.
    const std::optional<TransformMap>& transform() const { return transform_; }
    // `values`, with the transform (when attached) written over them: each
    // target gets its expression's value over the data, the data's other
    // members stay. The first failing target fails the whole call. `call`
    // names the transform's scope ("value-provider.{id}") and carries the
    // install's stop (apply_transform).
    base::Result<nlohmann::json> resolve(const RunInputs& run, const TransformCall& call = {}) const;

protected:
    explicit ValueProvider(std::optional<TransformMap> transform) : transform_(std::move(transform)) {}

private:
    std::optional<TransformMap> transform_;
};

// "cluster-issuer": {"certManager": {"type", and per issuer "email" and the
// DNS-01 provider with its resolver}}, or null without a cert_manager
// section. Never the DNS-01 secret name or credentials, nor the manual
// issuer's file paths.
class ClusterIssuerValueProvider final : public ValueProvider {
public:
    explicit ClusterIssuerValueProvider(std::optional<TransformMap> transform = std::nullopt)
        : ValueProvider(std::move(transform)) {}
    base::Result<nlohmann::json> values(const RunInputs& run) const override;
};

// "platform-core": {"adminUser": {"username", "firstName", "lastName",
// "email"} or null}, or null without a platform_core section. The SMTP
// settings go through the "platform-core-smtp" secret instead.
class PlatformCoreValueProvider final : public ValueProvider {
public:
    explicit PlatformCoreValueProvider(std::optional<TransformMap> transform = std::nullopt)
        : ValueProvider(std::move(transform)) {}
    base::Result<nlohmann::json> values(const RunInputs& run) const override;
};

}  // namespace installer_commons::engine::catalog

#pragma once
// Secret providers: the data of the Kubernetes Secrets that charts need
// before they are installed (registry pull secret, a manual issuer's
// certificate, DNS-01 credentials, the platform's mail settings). A provider
// keeps nothing but its catalog entry and reads the run (and, for the
// manual issuer, the certificate files) at each call.
//
// Secret values never reach a log record or an error text: errors name only
// the place (provider, file path, target key, expression) and the kind of
// the problem.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/base/secret_text.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/run_inputs.h"
#include "commons/engine/catalog/transform.h"

namespace installer_commons::engine::catalog {

inline constexpr std::string_view harbor_pull_secret_provider_id = "harbor-pull-secret";
inline constexpr std::string_view manual_tls_secret_provider_id = "cluster-issuer-manual-tls";
inline constexpr std::string_view dns01_secret_provider_id = "cluster-issuer-dns01";
inline constexpr std::string_view smtp_secret_provider_id = "platform-core-smtp";

// A Secret's data: key to value, keys in byte order. The values are wiped
// from memory when dropped.
using SecretData = std::map<std::string, base::SecretText>;

// What the chart-secret step writes: the Secret's catalog entry and its data.
struct ResolvedSecret {
    SecretProviderConfig config;
    SecretData data;
};

class SecretProvider {
public:
    virtual ~SecretProvider() = default;
    SecretProvider(const SecretProvider&) = delete;
    SecretProvider& operator=(const SecretProvider&) = delete;

    // The catalog entry this provider was made from.
    const SecretProviderConfig& config() const { return config_; }
    // The data as the provider builds it, without the entry's mapping; none
    // when the Secret does not apply to this configuration.
    virtual base::Result<std::optional<SecretData>> resolve(const RunInputs& run) const = 0;
    // `resolve`, then the entry's mapping (when it has one) applied to the
    // data by apply_secret_mapping with `call` (the mapping's scope,
    // "secret-provider.{id}", and the install's stop); none when `resolve`
    // gave none.
    base::Result<std::optional<ResolvedSecret>> resolve_for_cel(const RunInputs& run,
                                                                const TransformCall& call = {}) const;

protected:
    explicit SecretProvider(SecretProviderConfig config) : config_(std::move(config)) {}

private:
    SecretProviderConfig config_;
};

// ".dockerconfigjson": {"auths": {host: {"auth", "password", "username"}}}
// for the resolved registry account, or {"auths": {}} for anonymous access
// or when no registry host resolves. Never fails.
class HarborPullSecretProvider final : public SecretProvider {
public:
    explicit HarborPullSecretProvider(SecretProviderConfig config) : SecretProvider(std::move(config)) {}
    base::Result<std::optional<SecretData>> resolve(const RunInputs& run) const override;
};

// "tls.crt" and "tls.key" read from a manual issuer's files, exactly as
// written; none for the other issuers.
class ManualTlsSecretProvider final : public SecretProvider {
public:
    explicit ManualTlsSecretProvider(SecretProviderConfig config) : SecretProvider(std::move(config)) {}
    base::Result<std::optional<SecretData>> resolve(const RunInputs& run) const override;
};

// A DNS-01 issuer's credentials, key for key; none for the other issuers.
class Dns01SecretProvider final : public SecretProvider {
public:
    explicit Dns01SecretProvider(SecretProviderConfig config) : SecretProvider(std::move(config)) {}
    base::Result<std::optional<SecretData>> resolve(const RunInputs& run) const override;
};

// "from", "host", "password", "port", "useSsl", "username" of the
// platform's mail server.
class SmtpSecretProvider final : public SecretProvider {
public:
    explicit SmtpSecretProvider(SecretProviderConfig config) : SecretProvider(std::move(config)) {}
    base::Result<std::optional<SecretData>> resolve(const RunInputs& run) const override;
};

// Adds one key per mapping entry, in key order: the entry's expression over
// the provider's data bound as `data` (once, so no expression sees another's
// result), which must give a text. The provider's own keys stay unless a
// target names them. Errors name the target and the expression only; the
// evaluator's message is withheld because it may quote the data. The
// mapping is evaluated in the evaluator's process (transform.h), which the
// data reaches only through its input pipe; `call` names the mapping's scope
// and carries the install's stop.
base::Result<SecretData> apply_secret_mapping(const TextMap& mapping, SecretData data, const TransformCall& call = {});

// A file the manual issuer reads is a Secret's value, and the cluster refuses
// a Secret of more than 1 MiB, so a larger file could never be installed.
inline constexpr std::size_t max_secret_file_bytes = std::size_t{1} << 20;

}  // namespace installer_commons::engine::catalog

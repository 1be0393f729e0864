#pragma once
// The bundle catalog document: the installable modules with their charts,
// operators, dependencies and resource needs, the shared template values, and
// the secret and value providers that charts name. Plain values, read-only
// after reading, copyable whole.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/uuid.h"
#include "commons/platform/url/url.h"

namespace installer_commons::engine::catalog {

// Text maps keep their keys in ascending byte order, whatever the document's order.
using TextMap = std::map<std::string, std::string>;

// The text of a Kubernetes resource quantity, kept exactly as written
// ("43000m", "116Gi"); checked by parse_quantity when read.
using Quantity = std::string;

struct Resources {
    Quantity cpu;
    Quantity memory;
    Quantity storage;

    // A module that gives no resources holds three empty quantities.
    bool empty() const { return cpu.empty() && memory.empty() && storage.empty(); }
    friend bool operator==(const Resources&, const Resources&) = default;
};

enum class SecretType { opaque, tls, dockerconfigjson };

// The catalog's word: "opaque", "tls", "dockerconfigjson".
std::string_view to_catalog_word(SecretType type);
// The Kubernetes Secret type: "Opaque", "kubernetes.io/tls", "kubernetes.io/dockerconfigjson".
std::string_view kubernetes_secret_type(SecretType type);

struct SecretSpec {
    std::string namespace_;
    std::string name;
    SecretType type = SecretType::opaque;
    // Secret data key -> expression over the provider's data; none when absent.
    std::optional<TextMap> mapping;
    TextMap annotations;
    TextMap labels;
    friend bool operator==(const SecretSpec&, const SecretSpec&) = default;
};

struct SecretProviderConfig {
    SecretSpec secret;
    friend bool operator==(const SecretProviderConfig&, const SecretProviderConfig&) = default;
};

struct ValueProviderConfig {
    // Target path -> expression over the provider's data; none when absent.
    std::optional<TextMap> mapping;
    friend bool operator==(const ValueProviderConfig&, const ValueProviderConfig&) = default;
};

// Where a chart comes from: a chart repository, a reference handed to helm
// whole (such as an oci:// reference), or a chart folder on this computer.
struct ChartLocation {
    struct Repository {
        platform::url::Url url;
        friend bool operator==(const Repository&, const Repository&) = default;
    };
    struct Uri {
        platform::url::Url url;
        friend bool operator==(const Uri&, const Uri&) = default;
    };
    struct Local {
        std::string path;
        friend bool operator==(const Local&, const Local&) = default;
    };
    std::variant<Repository, Uri, Local> kind;

    // The catalog key of the kind: "repository", "uri" or "local".
    std::string_view key() const;
    // The URL's serialised form, or the local path.
    std::string text() const;
    friend bool operator==(const ChartLocation&, const ChartLocation&) = default;
};

struct DeploymentMethod {
    struct Helm {
        ChartLocation location;
        friend bool operator==(const Helm&, const Helm&) = default;
    };
    struct Kubectl {
        // Manifest file applied with kubectl.
        std::string yaml_path;
        friend bool operator==(const Kubectl&, const Kubectl&) = default;
    };
    std::variant<Helm, Kubectl> kind;
    friend bool operator==(const DeploymentMethod&, const DeploymentMethod&) = default;
};

// A chart's use of one value provider, optionally through a transform.
struct ValueProviderRef {
    std::string id;
    std::optional<TextMap> transform;
    friend bool operator==(const ValueProviderRef&, const ValueProviderRef&) = default;
};

struct Chart {
    std::string name;  // also the release name
    std::string version;
    ChartLocation location;
    std::optional<nlohmann::json> values;
    std::vector<std::string> secret_providers;
    std::vector<ValueProviderRef> value_providers;
    // None means the module's namespace.
    std::optional<std::string> namespace_;
    // Helm's wait limit ("10m"); none means helm's default.
    std::optional<std::string> timeout;
    friend bool operator==(const Chart&, const Chart&) = default;
};

struct Operator {
    std::string name;
    std::string version;
    std::string namespace_;
    std::optional<nlohmann::json> values;
    DeploymentMethod method;
    friend bool operator==(const Operator&, const Operator&) = default;
};

// One installable module.
struct BundleDeployer {
    base::Uuid id;
    std::string name;
    std::string version;
    std::string namespace_;
    std::string description;
    bool system = false;
    std::vector<Chart> charts;
    std::vector<Operator> operators;
    Resources resources;
    // Expected installation time of the whole module, in seconds.
    std::optional<std::uint64_t> forecast;
    std::vector<base::Uuid> dependencies;
    std::vector<BundleDeployer> children;
    friend bool operator==(const BundleDeployer&, const BundleDeployer&) = default;
};

// The catalog document.
struct Bundle {
    std::vector<BundleDeployer> bundles;
    std::map<std::string, nlohmann::json> values;
    std::map<std::string, SecretProviderConfig> secret_providers;
    std::map<std::string, ValueProviderConfig> value_providers;
    // The text the document was read from (parse_bundle_catalog), which the
    // rendering sends to its program apart as it is; none for a catalog made
    // or changed in code, which goes as its JSON form. Not part of what the
    // document is: two catalogs are equal when their documents are.
    std::shared_ptr<const std::string> source_text;
    friend bool operator==(const Bundle& a, const Bundle& b) {
        return a.bundles == b.bundles && a.values == b.values && a.secret_providers == b.secret_providers &&
               a.value_providers == b.value_providers;
    }
};

// One map of CEL expressions in the catalog and where it sits.
struct ScopedTransformMap {
    enum class Kind { secret_provider, value_provider, chart };
    Kind kind;
    // "secret-provider.{id}", "value-provider.{id}", "chart.{name}.value-provider".
    std::string scope;
    const TextMap* map;
};

// Every map of the catalog, in the order the static check reports them:
// the secret providers' mappings, the value providers', then each chart's
// transforms (each module's charts, then its children's, depth first).
std::vector<ScopedTransformMap> transform_maps_of(const Bundle& catalog);

}  // namespace installer_commons::engine::catalog

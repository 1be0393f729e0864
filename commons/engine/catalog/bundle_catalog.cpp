#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine::catalog {

std::string_view to_catalog_word(SecretType type) {
    switch (type) {
        case SecretType::opaque: return "opaque";
        case SecretType::tls: return "tls";
        case SecretType::dockerconfigjson: return "dockerconfigjson";
    }
    return "opaque";
}

std::string_view kubernetes_secret_type(SecretType type) {
    switch (type) {
        case SecretType::opaque: return "Opaque";
        case SecretType::tls: return "kubernetes.io/tls";
        case SecretType::dockerconfigjson: return "kubernetes.io/dockerconfigjson";
    }
    return "Opaque";
}

std::string_view ChartLocation::key() const {
    if (std::holds_alternative<Repository>(kind)) return "repository";
    if (std::holds_alternative<Uri>(kind)) return "uri";
    return "local";
}

std::string ChartLocation::text() const {
    if (const auto* repository = std::get_if<Repository>(&kind)) return repository->url.href();
    if (const auto* uri = std::get_if<Uri>(&kind)) return uri->url.href();
    return std::get<Local>(kind).path;
}

}  // namespace installer_commons::engine::catalog

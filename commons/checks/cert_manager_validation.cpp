/*
 * Checks a certificate choice against the rest of the configuration and gives either nothing or a
 * report keyed by input field. The entry point visits the issuer variant and hands it to one
 * checker per method. Manual files are looked up on disk, DNS-01 is a plain test for credentials,
 * and HTTP-01 may go to the network and block. No state is kept between calls.
 */
#include "commons/checks/cert_manager_validation.h"

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace installer_commons::checks {

using config::CertManagerInput;
using config::Dns01;
using config::FieldError;
using config::FieldErrors;
using config::Http01;
using config::Infrastructure;
using config::K8sInstallation;
using config::Manual;
using config::SshConfig;
using config::ValidationResult;
namespace {

// The wizard shows this text as it stands, double space included.
constexpr std::string_view http01_needs_existing_machines =
    "HTTP01 validation is only supported  when VMs are only provisioned";

// Both files are checked even when the first fails, so the operator sees both problems in one
// report.
ValidationResult check_manual(const Manual& manual) {
    FieldErrors errors;
    if (auto error = check_input_file("Certificate file", manual.cert_file())) {
        errors.add("cert_path", std::move(*error));
    }
    if (auto error = check_input_file("Private key file", manual.key_file())) {
        errors.add("key_path", std::move(*error));
    }
    // An empty report must become nullopt, since callers take any engaged result for a failure.
    if (errors.empty()) return std::nullopt;
    return errors;
}

ValidationResult check_http01(std::string_view domain, const Infrastructure* infrastructure, const SshConfig* ssh,
                              const Http01Environment& environment) {
    // The pointer is null both when no infrastructure is given and when the variant holds another
    // kind; both get the same report.
    const auto* machines = infrastructure != nullptr ? std::get_if<K8sInstallation>(infrastructure) : nullptr;
    if (machines == nullptr) {
        FieldErrors errors;
        errors.add("http01", FieldError("http01_validation_failed", std::string(http01_needs_existing_machines)));
        return errors;
    }
    // The list holds pointers into the caller's infrastructure, which must stay alive until the
    // blocking check returns. Control plane nodes come first, and listeners are started in this
    // order.
    Http01Nodes nodes;
    for (const auto& node : machines->kuberenetes_cluster.control_plane_nodes) nodes.push_back(&node);
    for (const auto& node : machines->kuberenetes_cluster.worker_nodes) nodes.push_back(&node);
    // Without SSH settings there is no way into the nodes to serve a token.
    if (ssh == nullptr) return std::nullopt;

    auto outcome = run_http01_check_blocking(nodes, *ssh, domain, environment);
    if (outcome) return std::nullopt;
    FieldErrors errors;
    errors.add("http01", FieldError("http01_validation_failed", outcome.error()));
    return errors;
}

// Only the presence of an entry counts: neither its name nor its secret is looked at, nor is the
// provider.
ValidationResult check_dns01(const Dns01& dns01) {
    if (!dns01.credentials.empty()) return std::nullopt;
    FieldErrors errors;
    errors.add("credentials", FieldError("dns01_missing_credentials", "DNS01 resolver credentials are required"));
    return errors;
}

}  // namespace

// The error_code overload keeps a failed lookup from throwing; it ends as "not found" instead. The
// tests for an empty path and a NUL come first, so such a path never reaches the file system.
std::optional<FieldError> check_input_file(std::string_view label, std::string_view path) {
    std::error_code error;
    // status() follows links: a link to a file passes, a dangling one does
    // not. A NUL would cut the name short and let another file answer.
    bool usable = !path.empty() && path.find('\0') == std::string_view::npos &&
                  std::filesystem::is_regular_file(std::filesystem::status(std::string(path), error)) && !error;
    if (usable) return std::nullopt;
    return FieldError("cert_file_missing", fmt::format("{} not found: {}", label, path));
}

ValidationResult validate_cert_manager_input(const CertManagerInput& input, std::string_view domain,
                                             const Infrastructure* infrastructure, const SshConfig* ssh,
                                             const Http01Environment& environment) {
    return std::visit(
        [&](const auto& issuer) -> ValidationResult {
            using Issuer = std::decay_t<decltype(issuer)>;
            // The last branch takes whatever is neither Manual nor Http01. A new issuer type that
            // does not convert to Dns01 stops the build here until it gets a branch of its own.
            if constexpr (std::is_same_v<Issuer, Manual>) return check_manual(issuer);
            else if constexpr (std::is_same_v<Issuer, Http01>)
                return check_http01(domain, infrastructure, ssh, environment);
            else return check_dns01(issuer);
        },
        input.issuer);
}

}  // namespace installer_commons::checks

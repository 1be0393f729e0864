/*
 * Pins down the exact debug text of every configuration error kind and the mapping from field
 * reports to errors. The first tests build errors through the constructor or the factories and
 * compare their printed form; the later ones fill FieldErrors reports and compare whole vectors,
 * so number, order and payload of the resulting errors count too. The texts are compared
 * literally, which means any change of wording or escaping in the printing code has to be repeated
 * here.
 */
#include "commons/config/config_error.h"

#include <gtest/gtest.h>

#include <set>

namespace installer_commons::config {
namespace {

// The printed UUID shows these bytes in the same order with two hex digits each, so the zero byte
// must come out as 00 and not as a single digit.
base::Uuid sample_uuid() {
    return base::Uuid(base::Uuid::Bytes{0x6f, 0x1c, 0x2a, 0x90, 0x3b, 0x4d, 0x4e, 0x5f, 0x8a, 0x7b, 0x00, 0x11, 0x22,
                                        0x33, 0x44, 0xff});
}

TEST(ConfigError, DebugForms) {
    using Kind = ConfigErrorKind;
    // Expected texts with escapes are raw literals, so what stands in them is what must be
    // printed: the path C:\keys\id has single backslashes going in and doubled ones coming out.
    // The apostrophe in it's stays unescaped, while double quotes, tabs and newlines are escaped.
    // The two transform rows cover an absent and a present target.
    const std::pair<ConfigError, std::string> cases[] = {
        {ConfigError(Kind::missed_cloud_config), "MissedCloudConfig"},
        {ConfigError(Kind::missed_cloud_password), "MissedCloudPassword"},
        {ConfigError(Kind::missed_vm_provisioning_config), "MissedVmProvisioningConfig"},
        {ConfigError(Kind::missed_ssh_config), "MissedSshConfig"},
        {ConfigError(Kind::missed_ssh_private_key), "MissedSshPrivateKey"},
        {ConfigError::ssh_private_key_not_found(R"(C:\keys\id)"), R"(SshPrivateKeyNotFound("C:\\keys\\id"))"},
        {ConfigError(Kind::missed_cluster_credentials), "MissedClusterCredentials"},
        {ConfigError(Kind::invalid_configuration), "InvalidConfiguration"},
        {ConfigError(Kind::missed_harbor_config), "MissedHarborConfig"},
        {ConfigError::unknown_bundle(sample_uuid()), "UnknownBundle(6f1c2a90-3b4d-4e5f-8a7b-0011223344ff)"},
        {ConfigError::circular_bundle_dependency(sample_uuid()),
         "CircularBundleDependency(6f1c2a90-3b4d-4e5f-8a7b-0011223344ff)"},
        {ConfigError::cert_manager_file_missing("cert_path", R"(D:\tls\cert.pem)"),
         R"(CertManagerFileMissing { field: "cert_path", path: "D:\\tls\\cert.pem" })"},
        {ConfigError(Kind::cert_manager_missed_http01_email), "CertManagerMissedHttp01Email"},
        {ConfigError::cert_manager_invalid_http01_email("ops@"), R"(CertManagerInvalidHttp01Email("ops@"))"},
        {ConfigError(Kind::cert_manager_missed_dns01_values), "CertManagerMissedDns01Values"},
        {ConfigError(Kind::hostname_is_required), "HostnameIsRequired"},
        {ConfigError(Kind::smtp_invalid_email), "SmtpInvalidEmail"},
        {ConfigError(Kind::path_does_not_exist), "PathDoesNotExist"},
        {ConfigError::unknown_secret_provider("vault"), R"(UnknownSecretProvider("vault"))"},
        {ConfigError::missed_secret_provider_config("vault"), R"(MissedSecretProviderConfig("vault"))"},
        {ConfigError::unknown_value_provider("it's"), R"(UnknownValueProvider("it's"))"},
        {ConfigError::missing_install_step(InstallStep::vm), "MissingInstallStep(Vm)"},
        {ConfigError::missing_install_step(InstallStep::k8s), "MissingInstallStep(K8s)"},
        {ConfigError::missing_install_step(InstallStep::kubeconfig), "MissingInstallStep(Kubeconfig)"},
        {ConfigError::missing_install_step(InstallStep::bundle), "MissingInstallStep(Bundle)"},
        {ConfigError::invalid_provider_transform("values", std::nullopt, "bad \"x\"\n"),
         R"(InvalidProviderTransform { scope: "values", target: None, message: "bad \"x\"\n" })"},
        {ConfigError::invalid_provider_transform("secret", "db\tkey", "no"),
         R"(InvalidProviderTransform { scope: "secret", target: Some("db\tkey"), message: "no" })"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(to_debug(error), text);
        EXPECT_EQ(to_string(error), text);
    }
    // Checks that the table covers every kind. Enumerators count up from 0, so the last one's
    // value plus one is the number of kinds; rows repeating a kind, like the four install steps,
    // collapse in the set. This relies on invalid_provider_transform staying the last enumerator.
    std::set<ConfigErrorKind> kinds;
    for (const auto& [error, text] : cases) kinds.insert(error.kind);
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(Kind::invalid_provider_transform) + 1);
}

TEST(ConfigError, ControlCharactersPrintAsCodePoints) {
    // The literal is split after \x1b because a hex escape takes in every hex digit that follows,
    // and the letter b is one. Joined, it would no longer be an escape character followed by b.
    EXPECT_EQ(to_debug(ConfigError::ssh_private_key_not_found("a\x1b"
                                                              "b\r")),
              R"(SshPrivateKeyNotFound("a\u{1b}b\r"))");
    // NUL is a control character like any other: no "\0" shorthand.
    EXPECT_EQ(to_debug(ConfigError::ssh_private_key_not_found(std::string("a\0b\\0", 5))),
              R"(SshPrivateKeyNotFound("a\u{0}b\\0"))");
    // The explicit lengths are needed because a string built from a bare pointer ends at the first
    // NUL. Here the target is one NUL, and the message is a NUL followed by 0x7f; both fields must
    // go through the same escaping.
    EXPECT_EQ(to_debug(ConfigError::invalid_provider_transform("s", std::string("\0", 1), std::string("\0\x7f", 2))),
              R"(InvalidProviderTransform { scope: "s", target: Some("\u{0}"), message: "\u{0}\u{7f}" })");
}

// The codes inside the lists play no part, only the field names do. Two errors on one field give
// one result, and two fields of the same kind give two equal results.
TEST(ValidationErrorsToConfigErrors, OneErrorPerListFieldChosenByName) {
    FieldErrors hostname;
    hostname.add("hostname", FieldError("domain_syntax"));
    hostname.add("hostname", FieldError("domain_tld"));
    EXPECT_EQ(validation_errors_to_config_errors(hostname),
              std::vector<ConfigError>{ConfigError(ConfigErrorKind::hostname_is_required)});

    // Neither name has a mapping of its own, so both become invalid_configuration, even though the
    // code path_does_not_exist resembles the name of another kind.
    FieldErrors cert_manager;
    cert_manager.add("cert_path", FieldError("path_does_not_exist"));
    cert_manager.add("key_path", FieldError("path_does_not_exist"));
    EXPECT_EQ(validation_errors_to_config_errors(cert_manager),
              std::vector<ConfigError>(2, ConfigError(ConfigErrorKind::invalid_configuration)));

    FieldErrors smtp;
    smtp.add("email", FieldError("email"));
    smtp.add("from", FieldError("email"));
    EXPECT_EQ(validation_errors_to_config_errors(smtp),
              std::vector<ConfigError>(2, ConfigError(ConfigErrorKind::smtp_invalid_email)));
}

// The nested "email" must not turn into smtp_invalid_email. With no list at the top level, the
// fallback supplies the single error.
TEST(ValidationErrorsToConfigErrors, NestedEntriesAreNotExamined) {
    FieldErrors admin_user;
    admin_user.add("email", FieldError("email"));
    FieldErrors platform_core;
    platform_core.add_nested("admin_user", admin_user);
    EXPECT_EQ(validation_errors_to_config_errors(platform_core),
              std::vector<ConfigError>{ConfigError(ConfigErrorKind::invalid_configuration)});

    // Once a top-level list is present the fallback no longer applies: the nested entry leaves no
    // trace and only the hostname error remains.
    FieldErrors mixed = platform_core;
    mixed.add("hostname", FieldError("domain_required"));
    EXPECT_EQ(validation_errors_to_config_errors(mixed),
              std::vector<ConfigError>{ConfigError(ConfigErrorKind::hostname_is_required)});
}

}  // namespace
}  // namespace installer_commons::config

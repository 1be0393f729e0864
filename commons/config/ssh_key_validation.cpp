#include "commons/config/ssh_key_validation.h"

#include <sys/stat.h>

#include <string>

#include "commons/base/files.h"

namespace installer_commons::config {
namespace {

// stat follows links, so a link to a key file passes and a dangling link,
// a folder, a device or a pipe does not.
bool is_ordinary_file(const std::string& path) {
    // A NUL would cut the name short and let another file answer for it.
    if (path.find('\0') != std::string::npos) return false;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

ValidationResult validate_key_path(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string expanded = base::expand_tilde(path);
    if (is_ordinary_file(expanded)) return std::nullopt;
    FieldErrors errors;
    errors.add(
        "path",
        FieldError("path_does_not_exist", "Key file not found: " + expanded).with_param("value", std::string(path)));
    return errors;
}

ValidationResult SshConfig::validate() const {
    FieldErrors errors;
    // Any byte means at least one character; a lone space is a user name.
    if (user.empty()) {
        errors.add("user", FieldError("length").with_param("min", std::int64_t{1}).with_param("value", user));
    }
    if (auto key = validate_key_path(public_key.path)) errors.add_nested("public_key", std::move(*key));
    if (auto key = validate_key_path(private_key.path)) errors.add_nested("private_key", std::move(*key));
    if (errors.empty()) return std::nullopt;
    return errors;
}

std::vector<ConfigError> ssh_config_errors(const FieldErrors& errors, const SshConfig& ssh) {
    std::vector<ConfigError> out;
    if (errors.find("user") != nullptr) out.emplace_back(ConfigErrorKind::missed_ssh_config);
    if (errors.find("public_key") != nullptr) out.emplace_back(ConfigErrorKind::path_does_not_exist);
    if (errors.find("private_key") != nullptr)
        out.push_back(ConfigError::ssh_private_key_not_found(ssh.private_key.path));
    if (out.empty()) out.emplace_back(ConfigErrorKind::missed_ssh_config);
    return out;
}

}  // namespace installer_commons::config

#pragma once
// The platform core section: the outgoing mail server and the first
// administrator account of the platform.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

// Written under `smtpClient` with camelCase keys; every key missing from the
// document takes its default. The password is a plain text, written in clear.
struct SmtpClientValues {
    std::string existing_secret;  // `existingSecret`
    std::string host;
    std::uint16_t port = 587;
    std::string from;
    std::string username;
    std::string password;
    bool use_ssl = false;  // `useSsl`

    // The JSON form read on its own, as the SMTP check receives it
    // (json_form.cpp).
    static platform::yaml::ReadResult<SmtpClientValues> deserialize_json(const nlohmann::json& value);

    friend bool operator==(const SmtpClientValues&, const SmtpClientValues&) = default;
};

struct AdminUserValues {
    std::string username;
    std::string first_name;
    std::string last_name;
    std::string email;
    friend bool operator==(const AdminUserValues&, const AdminUserValues&) = default;
};

struct PlatformCoreApplicationValues {
    std::optional<SmtpClientValues> smtp_client;  // `smtpClient`, also read as `smtp_client`
    std::optional<AdminUserValues> admin_user;
    friend bool operator==(const PlatformCoreApplicationValues&, const PlatformCoreApplicationValues&) = default;
};

platform::yaml::ReadResult<PlatformCoreApplicationValues> read_platform_core(const platform::yaml::Node& node,
                                                                             const platform::yaml::ReadForm& form);
// One mail server record on its own (the SMTP check command receives one).
platform::yaml::ReadResult<SmtpClientValues> read_smtp_client_values(const platform::yaml::Node& node,
                                                                     const platform::yaml::ReadForm& form);
platform::yaml::YamlValue write_platform_core(const PlatformCoreApplicationValues& values);
platform::yaml::YamlValue write_smtp_client_values(const SmtpClientValues& values);

}  // namespace installer_commons::config

/*
 * Reads mail client and admin user values from parsed nodes and writes them back as YAML values.
 * The readers share one pattern: record_entries opens the node, read_fields passes each field to a
 * callback that stores it in a local result, and the first error is returned in place of that
 * result. read_platform_core sits on top and hands its two groups to the other readers. The
 * writers mirror this, with null standing for a group that is not set.
 */
#include "commons/config/platform_core.h"

#include <array>
#include <limits>

#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::config {

using platform::yaml::is_null;
using platform::yaml::missing_field;
using platform::yaml::Node;
using platform::yaml::read_bool;
using platform::yaml::read_fields;
using platform::yaml::read_text;
using platform::yaml::read_unsigned;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;
using platform::yaml::record_entries;
using platform::yaml::YamlValue;

// Reads the mail client group. No field is required here: one that is absent leaves the member as
// SmtpClientValues initialises it. The callback converts port and useSsl by their own types and
// reads the rest as text. Its inner returns only end the handling of one field; a failure there
// comes back through read_fields and is passed on below.
ReadResult<SmtpClientValues> read_smtp_client_values(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct SmtpClientValues", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    SmtpClientValues values;
    auto read = read_fields(*entries, {"existingSecret", "host", "port", "from", "username", "password", "useSsl"},
                            [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                if (key == "port") {
                                    // The limit handed over is 65535, the largest port number, and
                                    // the narrowing cast below depends on it: 65535 fits in 16
                                    // bits, while 65536 would wrap to 0.
                                    auto port =
                                        read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16", form);
                                    if (!port) return std::unexpected(std::move(port.error()));
                                    values.port = static_cast<std::uint16_t>(*port);
                                    return {};
                                }
                                if (key == "useSsl") {
                                    auto use_ssl = read_bool(value, form);
                                    if (!use_ssl) return std::unexpected(std::move(use_ssl.error()));
                                    values.use_ssl = *use_ssl;
                                    return {};
                                }
                                // The remaining names all hold text, so they share one read and
                                // one error path, and only the place of storage differs.
                                auto text = read_text(value, form);
                                if (!text) return std::unexpected(std::move(text.error()));
                                // Handled before the plain members because the password is kept as
                                // a SecretText; the text is moved into it, not copied.
                                if (key == "password") {
                                    values.password = base::SecretText::take(std::move(*text));
                                    return {};
                                }
                                (key == "existingSecret" ? values.existing_secret
                                 : key == "host"         ? values.host
                                 : key == "from"         ? values.from
                                 : key == "username"     ? values.username
                                                         : values.username) = std::move(*text);
                                return {};
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    return values;
}

namespace {

// Reads the admin user, whose four fields are all required. The texts are first collected by
// position and turned into an AdminUserValues only once each of them is known to be there.
ReadResult<AdminUserValues> read_admin_user(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct AdminUserValues", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // The order matters: position i here is slot i in texts, and the slots fill the members of
    // AdminUserValues in that order at the end. The list given to read_fields must hold the same
    // names.
    static constexpr std::array<std::string_view, 4> keys = {"username", "first_name", "last_name", "email"};
    // Optional, so that a field that was absent can be told from one that was given as an empty
    // text.
    std::array<std::optional<std::string>, 4> texts;
    auto read = read_fields(*entries, {"username", "first_name", "last_name", "email"},
                            [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                // Finds the slot by name; last_name stops at index 2. The search
                                // has no end check, so it relies on read_fields passing on only
                                // names from the list above.
                                std::size_t index = 0;
                                while (keys[index] != key) ++index;
                                auto text = read_text(value, form);
                                if (!text) return std::unexpected(std::move(text.error()));
                                texts[index] = std::move(*text);
                                return {};
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    // Reports the first gap in list order: if only email was given, the error names username.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!texts[i]) return std::unexpected(missing_field(keys[i], node));
    return AdminUserValues{std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2]), std::move(*texts[3])};
}

}  // namespace

// Reads both groups, neither of which is required. The last argument of read_fields maps field
// names before they are matched, so the callback compares against smtpClient alone.
ReadResult<PlatformCoreApplicationValues> read_platform_core(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct PlatformCoreApplicationValues", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    PlatformCoreApplicationValues values;
    auto read = read_fields(
        *entries, {"smtpClient", "admin_user"},
        [&](std::string_view key, const Node& value) -> ReadResult<void> {
            // An explicit null is accepted and has the same effect as leaving the group out. It
            // must be tested before the group readers run, since they expect a record.
            if (is_null(value)) return {};
            if (key == "smtpClient") {
                auto smtp = read_smtp_client_values(value, form);
                if (!smtp) return std::unexpected(std::move(smtp.error()));
                values.smtp_client = std::move(*smtp);
                return {};
            }
            // Only admin_user is left at this point; a third name in the list above would need its
            // own branch before this line.
            auto admin = read_admin_user(value, form);
            if (!admin) return std::unexpected(std::move(admin.error()));
            values.admin_user = std::move(*admin);
            return {};
        },
        // The older spelling names the same member, so both together are a
        // repeated field.
        [](std::string_view key) { return key == "smtp_client" ? std::string_view("smtpClient") : key; });
    if (!read) return std::unexpected(std::move(read.error()));
    return values;
}

// Writes all seven fields, even those that hold defaults, under the same names that
// read_smtp_client_values accepts. A name changed on one side must be changed on the other.
YamlValue write_smtp_client_values(const SmtpClientValues& values) {
    YamlValue out;
    out.add("existingSecret", YamlValue::text(values.existing_secret));
    out.add("host", YamlValue::text(values.host));
    out.add("port", YamlValue::unsigned_integer(values.port));
    out.add("from", YamlValue::text(values.from));
    out.add("username", YamlValue::text(values.username));
    // The returned value holds the password as readable text, so printing or logging it would
    // reveal the password.
    out.add("password", YamlValue::text(std::string(values.password.expose())));
    out.add("useSsl", YamlValue::boolean(values.use_ssl));
    return out;
}

// Writes both names in every case, with null for a group that is not set, which read_platform_core
// takes back as not set. The mail group is written as smtpClient even if it was read under the
// older spelling.
YamlValue write_platform_core(const PlatformCoreApplicationValues& values) {
    YamlValue out;
    out.add("smtpClient", values.smtp_client ? write_smtp_client_values(*values.smtp_client) : YamlValue::null());
    out.add("admin_user", values.admin_user ? YamlValue()
                                                  .add("username", YamlValue::text(values.admin_user->username))
                                                  .add("first_name", YamlValue::text(values.admin_user->first_name))
                                                  .add("last_name", YamlValue::text(values.admin_user->last_name))
                                                  .add("email", YamlValue::text(values.admin_user->email))
                                            : YamlValue::null());
    return out;
}

}  // namespace installer_commons::config

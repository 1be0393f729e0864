/*
 * Turns the platform section of the JSON form into PlatformCoreApplicationValues, which holds an
 * SMTP client and an admin user, either of which may be absent. platform_core_from_json accepts a
 * positional array or an object and hands each member to a reader that takes null as absent. SMTP
 * values go on to SmtpClientValues::deserialize_json, which can also be called on its own and then
 * refuses null. The first error ends the reading and is passed up to the caller.
 */
#include "commons/config/json_form_sections.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "commons/base/secret_text.h"

namespace installer_commons::config {
namespace json_form {
namespace {

JsonRead<std::optional<AdminUserValues>> read_admin_user(const json& value) {
    if (value.is_null()) return std::optional<AdminUserValues>();
    static constexpr std::array<Key, 4> keys{
        {{"username", true}, {"first_name", true}, {"last_name", true}, {"email", true}}};
    AdminUserValues admin;
    // `field` is the index into `keys`, so this chain must follow the order of the table; swapping
    // two entries there would store last names as first names without an error.
    auto read = read_record(value, {"struct AdminUserValues", keys}, [&](std::size_t field, const json& member) {
        return store(field == 0   ? admin.username
                     : field == 1 ? admin.first_name
                     : field == 2 ? admin.last_name
                                  : admin.email,
                     read_string(member));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<AdminUserValues>(std::move(admin));
}

JsonRead<std::optional<SmtpClientValues>> read_optional_smtp_client(const json& value) {
    // Null has to be caught here, because SmtpClientValues::deserialize_json reports it as a type
    // error.
    if (value.is_null()) return std::optional<SmtpClientValues>();
    auto smtp = SmtpClientValues::deserialize_json(value);
    if (!smtp) return std::unexpected(std::move(smtp.error()));
    return std::optional<SmtpClientValues>(std::move(*smtp));
}

}  // namespace

JsonRead<PlatformCoreApplicationValues> platform_core_from_json(const json& value) {
    PlatformCoreApplicationValues values;
    if (value.is_array()) {
        static constexpr std::array<Key, 2> keys{{{"smtpClient"}, {"admin_user"}}};
        auto read = read_elements(value, 0, {"struct PlatformCoreApplicationValues", keys},
                                  [&](std::size_t field, const json& member) {
                                      if (field == 0)
                                          return store(values.smtp_client, read_optional_smtp_client(member));
                                      return store(values.admin_user, read_admin_user(member));
                                  });
        if (!read) return std::unexpected(std::move(read.error()));
        return values;
    }
    if (!value.is_object()) return invalid_type(value, "struct PlatformCoreApplicationValues");
    // Both spellings name one member: "smtpClient" sorts first, so meeting
    // "smtp_client" after it is a repeated field.
    bool smtp_seen = false;
    // Keys that match no branch are skipped, and an absent member leaves its optional as
    // constructed, so {} reads as a value with both parts empty.
    for (auto member = value.begin(); member != value.end(); ++member) {
        const std::string& key = member.key();
        if (key == "smtpClient" || key == "smtp_client") {
            // Tested before the value is read: {"smtpClient":null,"smtp_client":5} reports the
            // duplicate and not the integer, and a null under the first spelling still counts as
            // seen.
            if (smtp_seen) return failure("duplicate field `smtpClient`");
            smtp_seen = true;
            if (Done read = store(values.smtp_client, read_optional_smtp_client(member.value())); !read)
                return std::unexpected(std::move(read.error()));
        } else if (key == "admin_user") {
            if (Done read = store(values.admin_user, read_admin_user(member.value())); !read)
                return std::unexpected(std::move(read.error()));
        }
    }
    return values;
}

}  // namespace json_form

using namespace json_form;

platform::yaml::ReadResult<SmtpClientValues> SmtpClientValues::deserialize_json(const nlohmann::json& value) {
    // No key is marked as required, so a missing one leaves the default of the struct in place;
    // {"host":"h"} keeps port 587.
    static constexpr std::array<Key, 7> keys{
        {{"existingSecret"}, {"host"}, {"port"}, {"from"}, {"username"}, {"password"}, {"useSsl"}}};
    SmtpClientValues smtp;
    auto read =
        read_record(value, {"struct SmtpClientValues", keys}, [&](std::size_t field, const json& member) -> Done {
            switch (field) {
                case 0: return store(smtp.existing_secret, read_string(member));
                case 1: return store(smtp.host, read_string(member));
                case 2: {
                    // The bound makes the narrowing cast below lossless: 65535 is stored, while
                    // 65536 and -1 are refused before the cast is reached.
                    auto number = read_unsigned(member, std::numeric_limits<std::uint16_t>::max(), "u16");
                    if (!number) return std::unexpected(std::move(number.error()));
                    smtp.port = static_cast<std::uint16_t>(*number);
                    return {};
                }
                case 3: return store(smtp.from, read_string(member));
                case 4: return store(smtp.username, read_string(member));
                case 5: {
                    auto text = read_string(member);
                    if (!text) return std::unexpected(std::move(text.error()));
                    smtp.password = base::SecretText::take(std::move(*text));
                    return {};
                }
                default: return store(smtp.use_ssl, read_bool(member));
            }
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return smtp;
}

}  // namespace installer_commons::config

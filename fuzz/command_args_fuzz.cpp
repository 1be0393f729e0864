// The page's command arguments: a payload as the window's bridge reads it,
// taken apart by the rule every command follows and read by the readers the
// commands hand it (the configuration document's JSON form, the mail server
// settings, the cloud credentials). A refusal names the key and the command
// in the one text of the rule and answers the call once, as a JSON string
// that reads back as that text; an argument that reads is the payload's
// member; a configuration that reads is written and reads back as itself.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/json_depth.h"
#include "commons/config/config.h"
#include "commons/config/platform_core.h"
#include "commons/engine/install_command.h"
#include "commons/engine/openstack/openstack_metadata.h"
#include "ui/command_args.h"
#include "ui/shell/invoker.h"

namespace {

namespace ui = installer_ui_lib;
namespace config = installer_commons::config;
using nlohmann::json;

constexpr std::string_view command = "fuzz_command";

// The refusal's text, and its answer to the call.
void check_refusal(ui::shell::CommandCall& call, const ui::ArgumentError& error, std::string_view key) {
    const std::string head = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    if (error.key != key || error.command != command || !error.text().starts_with(head)) std::abort();
    if (call.reply.answered()) return;
    ui::reject_argument(call, error);
    if (!call.reply.answered()) std::abort();
}

const json* member(const json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    auto found = payload.find(std::string(key));
    return found == payload.end() ? nullptr : &*found;
}

// As the install command reads its configuration.
void check_config(const json& value) {
    auto request = installer_commons::engine::read_install_request(value, installer_commons::base::Environment{});
    if (!request) {
        if (!request.error().starts_with("Failed to parse config: ")) std::abort();
        return;
    }
    auto written = request->config.serialize_json();
    if (!written) return;
    auto again = config::Config::deserialize_json(json::parse(*written), installer_commons::base::Environment{});
    if (!again || !(*again == request->config)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // What the bridge refuses before it parses.
    if (installer_commons::base::json_nesting_depth(text, ui::shell::max_message_depth) > ui::shell::max_message_depth)
        return 0;
    auto payload = std::make_shared<const json>(json::parse(text, nullptr, false));
    if (payload->is_discarded()) return 0;

    int answers = 0;
    std::string rejection;
    ui::shell::CommandCall call{std::string(command), payload, ui::shell::Reply([&](bool ok, std::string answer) {
                                    ++answers;
                                    if (ok) std::abort();
                                    rejection = std::move(answer);
                                }),
                                nullptr};
    std::string first_refusal;
    auto refused = [&](const ui::ArgumentError& error, std::string_view key) {
        if (first_refusal.empty()) first_refusal = error.text();
        check_refusal(call, error, key);
    };

    for (std::string_view key : {"config", "smtpClient"}) {
        auto value = ui::command_arg_json(call, key);
        if (!value) {
            if (member(*payload, key)) std::abort();
            refused(value.error(), key);
            continue;
        }
        const json* expected = member(*payload, key);
        if (!expected || *value != *expected) std::abort();
        if (key == "config") check_config(*value);
        else (void)config::SmtpClientValues::deserialize_json(*value);
    }

    auto domain = ui::command_arg_string(call, "domain");
    if (domain && (!member(*payload, "domain") || *member(*payload, "domain") != *domain)) std::abort();
    if (!domain) refused(domain.error(), "domain");

    auto enabled = ui::command_arg_bool(call, "telemetryEnabled");
    auto maybe = ui::command_optional_arg_bool(call, "telemetryEnabled");
    if (!enabled) refused(enabled.error(), "telemetryEnabled");
    if (!maybe) refused(maybe.error(), "telemetryEnabled");
    // An optional argument reads what a required one reads, and a missing
    // member or null as not given.
    if (enabled && (!maybe || *maybe != *enabled)) std::abort();
    const json* flag = member(*payload, "telemetryEnabled");
    if (maybe && maybe->has_value() != (flag && !flag->is_null())) std::abort();

    auto credentials = ui::command_arg<installer_commons::engine::openstack::OpenStackCredentials>(
        call, "credentials", installer_commons::engine::openstack::read_openstack_credentials);
    if (!credentials) refused(credentials.error(), "credentials");

    if (auto nameless = ui::command_arg_json(call, ""); nameless) std::abort();
    else refused(nameless.error(), "");

    // The call was answered once, with the first refusal as a JSON string.
    if (answers != 1 || json::parse(rejection) != json(first_refusal)) std::abort();
    return 0;
}

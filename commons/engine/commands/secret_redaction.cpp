/*
 * Keeps the configuration's secrets out of events and messages. configuration_secrets gathers them
 * longest first, redact replaces them in a plain text, and the emitter applies redact to the
 * strings inside a JSON payload before the inner emitter gets it. redact takes the list in the
 * order given, so the sorting has to happen before.
 */
#include "commons/engine/commands/secret_redaction.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "commons/config/registry_credentials.h"

namespace installer_commons::engine::commands {
namespace {

// Replacing a text as short as "abc" wherever it occurs would spoil ordinary words.
constexpr std::size_t shortest_secret = 4;

void add(std::vector<base::SecretText>& secrets, std::string_view text) {
    if (text.size() < shortest_secret) return;
    if (std::any_of(secrets.begin(), secrets.end(),
                    [&](const base::SecretText& known) { return known.expose() == text; }))
        return;
    secrets.emplace_back(text);
}

// Changes strings in place at any depth; the loop visits an object's values, so its keys stay as
// they are.
void redact_strings(nlohmann::ordered_json& value, const std::vector<base::SecretText>& secrets) {
    if (value.is_string()) {
        value = redact(value.get<std::string>(), secrets);
    } else if (value.is_structured()) {
        for (auto& item : value) redact_strings(item, secrets);
    }
}

}  // namespace

std::vector<base::SecretText> configuration_secrets(const config::Config& config,
                                                    const base::Environment& environment) {
    std::vector<base::SecretText> secrets;
    const config::Settings& settings = config.settings;
    if (auto registry = config::resolve_harbor_credentials(settings.harbor, environment))
        add(secrets, registry->password.expose());
    // The resolved password may differ from the one written in the configuration, so both are
    // offered and add drops a duplicate.
    if (settings.harbor) add(secrets, settings.harbor->password.expose());
    if (settings.ssh && settings.ssh->private_key_password) add(secrets, settings.ssh->private_key_password->expose());
    if (settings.kube_config) {
        const auto& method = settings.kube_config->auth_method;
        if (const auto* token = std::get_if<config::ServiceAccountToken>(&method)) add(secrets, token->token.expose());
        if (const auto* certificate = std::get_if<config::ClientCertificate>(&method))
            add(secrets, certificate->client_key);
    }
    if (config.infrastructure)
        if (const auto* full = std::get_if<config::FullInstall>(&*config.infrastructure))
            add(secrets, full->provider_credentials.virtuozzo.password.expose());
    if (config.platform_core && config.platform_core->smtp_client)
        add(secrets, config.platform_core->smtp_client->password.expose());
    if (config.cert_manager)
        if (const auto* dns01 = std::get_if<config::Dns01>(&config.cert_manager->issuer))
            for (const auto& [name, value] : dns01->credentials) add(secrets, value.expose());
    // A secret that holds another is replaced first, so no part of it stays.
    std::sort(secrets.begin(), secrets.end(),
              [](const base::SecretText& a, const base::SecretText& b) { return a.size() > b.size(); });
    return secrets;
}

std::string redact(std::string text, const std::vector<base::SecretText>& secrets) {
    for (const auto& secret : secrets) {
        const std::string_view needle = secret.expose();
        // An empty needle matches everywhere, so the text would grow without end.
        if (needle.empty()) continue;
        // The search resumes behind the inserted marker; a secret that is itself part of the
        // marker would otherwise be found again for ever.
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + redacted_marker.size()))
            text.replace(at, needle.size(), redacted_marker);
    }
    return text;
}

base::Status SecretRedactingEmitter::emit(std::string_view event, std::string_view payload) {
    // With nothing to hide the payload passes unparsed, byte for byte.
    if (secrets_.empty()) return inner_->emit(event, payload);
    auto value = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (value.is_discarded()) return base::fail("the event payload is not JSON");
    redact_strings(value, secrets_);
    // Invalid UTF-8 is written as the replacement character, where the default handler would
    // throw.
    return inner_->emit(event, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace installer_commons::engine::commands

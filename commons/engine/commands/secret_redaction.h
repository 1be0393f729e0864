#pragma once
// Keeps the secrets a run is given out of what the page is sent about it:
// the progress events and the answer of the install command. Step errors
// quote what tools and machines said, and a tool may echo a credential.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/environment.h"
#include "commons/base/secret_text.h"
#include "commons/config/config.h"
#include "commons/engine/core/frontend_progress_sink.h"

namespace installer_commons::engine::commands {

inline constexpr std::string_view redacted_marker = "[redacted]";

// The secret texts a configuration carries into a run: the registry password
// the run will use, the SSH key passphrase, the cloud password, the SMTP
// password, every DNS-01 credential and an existing cluster's token or
// client key. Texts shorter than four characters are left out: replacing
// them would garble every message while hiding next to nothing. The registry
// password is resolved over the run's environment.
std::vector<base::SecretText> configuration_secrets(const config::Config& config, const base::Environment& environment);

// The text with every occurrence of each secret replaced by the marker.
std::string redact(std::string text, const std::vector<base::SecretText>& secrets);

// Hands each event on with the secrets replaced in every string of its JSON
// payload, keeping the payload's key order. A payload that is not JSON is
// not sent.
class SecretRedactingEmitter final : public EventEmitter {
public:
    SecretRedactingEmitter(std::shared_ptr<EventEmitter> inner, std::vector<base::SecretText> secrets)
        : inner_(std::move(inner)), secrets_(std::move(secrets)) {}
    base::Status emit(std::string_view event, std::string_view payload) override;

private:
    const std::shared_ptr<EventEmitter> inner_;
    const std::vector<base::SecretText> secrets_;
};

}  // namespace installer_commons::engine::commands

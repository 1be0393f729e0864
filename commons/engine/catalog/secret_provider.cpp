/*
 * Builds the data of each kind of Secret from the run's configuration, environment or certificate
 * files, and optionally reshapes it with CEL expressions. Control enters at resolve_for_cel, which
 * calls the provider's own resolve and passes the result to apply_secret_mapping when the entry
 * has a mapping. An error and an empty optional stay distinct all the way: the first stops the
 * caller, the second means that there is no Secret to write. Plain strings that hold secret text
 * on the way are wiped or moved into a SecretText.
 */
#include "commons/engine/catalog/secret_provider.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commons/base/json_string.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/protocol_json.h"
#include "commons/base/secret_text.h"
#include "commons/base/utf8.h"
#include "commons/config/registry_credentials.h"
#include "commons/engine/catalog/transform.h"
#include "commons/engine/catalog/transform_evaluation.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with "=" fill, into `out` reserved beforehand so that no
// copy of the secret is left behind by a reallocation.
void append_base64(std::string& out, std::string_view bytes) {
    // Three bytes become four characters. The test adds to i because subtracting 2 from an
    // unsigned size below 2 would wrap around. The six bytes of "robot:" take two rounds and give
    // "cm9ib3Q6".
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte above 0x7f could be sign-extended and overwrite the bits of its
        // neighbours.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += base64_alphabet[(n >> 18) & 63];
        out += base64_alphabet[(n >> 12) & 63];
        out += base64_alphabet[(n >> 6) & 63];
        out += base64_alphabet[n & 63];
    }
    // One left-over byte gives two characters and "==", two give three characters and "=". Eight
    // bytes thus make two full groups and a rest of 2, in all the 12 characters that
    // base64_size(8) = 10 / 3 * 4 foretells.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += base64_alphabet[(n >> 18) & 63];
        out += base64_alphabet[(n >> 12) & 63];
        out += rest == 2 ? base64_alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
}

std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// At most six bytes per byte of text, plus the quotes.
std::size_t json_string_bound(std::string_view text) { return text.size() * 6 + 2; }

// {"auths":{host:{"auth":…,"password":…,"username":…}}}, members in key
// order as the registry clients write it.
std::string docker_config_json(const config::HarborCredentials& credentials) {
    const std::string_view user = credentials.username;
    const std::string_view password = credentials.password.expose();
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    pair.append(user).append(":").append(password);
    std::string auth;
    auth.reserve(base64_size(pair.size()));
    append_base64(auth, pair);
    // A string's destructor frees its buffer without clearing it, so the plain password is
    // overwritten here.
    base::wipe_memory(pair.data(), pair.size());

    std::string document;
    // The fixed pieces of JSON take 46 bytes, which the 64 covers; the other terms are worst
    // cases, so the buffer does not move while it holds the password.
    document.reserve(64 + json_string_bound(credentials.host) + json_string_bound(auth) + json_string_bound(password) +
                     json_string_bound(user));
    document += R"({"auths":{)";
    base::append_json_string(document, credentials.host);
    document += R"(:{"auth":)";
    base::append_json_string(document, auth);
    document += R"(,"password":)";
    base::append_json_string(document, password);
    document += R"(,"username":)";
    base::append_json_string(document, user);
    document += "}}}";
    // Base64 is reversible, so this text is as secret as the password. The document is left for
    // the caller, which hands it to a SecretText.
    base::wipe_memory(auth.data(), auth.size());
    return document;
}

// The whole file as UTF-8 text, straight into a buffer of its final capacity
// so that the only copy is the one the holder wipes.
base::Result<base::SecretText> read_secret_file(const std::string& path) {
    base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::os_error(errno));
    // The one byte beyond the limit tells a full-sized file from a larger one: 1048576 bytes end
    // with used at the limit and pass, while a longer file stops at 1048577 without being read
    // further.
    std::string text(max_secret_file_bytes + 1, '\0');
    std::size_t used = 0;
    // A read may give fewer bytes than asked for, so only a result of 0 means the end of the file.
    while (used < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first, because the wipe could change errno.
            const int error = errno;
            base::wipe_memory(text.data(), text.size());
            return std::unexpected(base::os_error(error));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > max_secret_file_bytes) {
        base::wipe_memory(text.data(), text.size());
        return base::fail(fmt::format("the file is larger than {} bytes", max_secret_file_bytes));
    }
    text.resize(used);
    if (!base::is_valid_utf8(text)) {
        base::wipe_memory(text.data(), text.size());
        return base::fail("stream did not contain valid UTF-8");
    }
    return base::SecretText::take(std::move(text));
}

constexpr const char* cert_manager_missing = "config.cert_manager is required but was not provided";

// Errors carry this word in place of the value, which may be secret. Whatever passes none of the
// tests counts as an object.
std::string_view json_kind(const json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number()) return "number";
    if (value.is_array()) return "array";
    if (value.is_string()) return "string";
    return "object";
}

// The results a failed mapping leaves unused: secret material all the same.
void wipe_results(MapEvaluation& evaluation) {
    for (TransformEntryAnswer& entry : evaluation.answer.entries)
        if (entry.value) base::wipe_json_strings(*entry.value);
}

}  // namespace

base::Result<std::optional<ResolvedSecret>> SecretProvider::resolve_for_cel(const RunInputs& run,
                                                                            const TransformCall& call) const {
    auto data = resolve(run);
    if (!data) return std::unexpected(std::move(data.error()));
    if (!*data) return std::optional<ResolvedSecret>{};
    // An entry with an empty mapping goes on to apply_secret_mapping, which returns the data
    // unchanged, so both cases give the same result. config_ is copied, which leaves the provider
    // ready for another call.
    if (!config_.secret.mapping) return ResolvedSecret{config_, std::move(**data)};
    auto mapped = apply_secret_mapping(*config_.secret.mapping, std::move(**data), call);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return ResolvedSecret{config_, std::move(*mapped)};
}

base::Result<std::optional<SecretData>> HarborPullSecretProvider::resolve(const RunInputs& run) const {
    const auto credentials = config::resolve_harbor_credentials(run.config.settings.harbor, run.environment);
    // The anonymous document stands unless an account resolves with a user name or a password. One
    // of the two is enough: user "robot" without a password still gets an entry, whose "auth"
    // encodes "robot:".
    std::string document = R"({"auths":{}})";
    if (credentials && !(credentials->username.empty() && credentials->password.empty()))
        document = docker_config_json(*credentials);
    SecretData data;
    data.emplace(".dockerconfigjson", base::SecretText::take(std::move(document)));
    return data;
}

base::Result<std::optional<SecretData>> ManualTlsSecretProvider::resolve(const RunInputs& run) const {
    const auto& cert_manager = run.config.cert_manager;
    // A missing cert_manager section is a failure, whereas a section with another kind of issuer
    // gives none below.
    if (!cert_manager) return base::fail(cert_manager_missing);
    const auto* manual = std::get_if<config::Manual>(&cert_manager->issuer);
    if (!manual) return std::optional<SecretData>{};
    const std::string cert_path = manual->cert_file();
    auto certificate = read_secret_file(cert_path);
    if (!certificate)
        return std::unexpected(std::move(certificate.error())
                                   .context(fmt::format("failed to read manual TLS certificate from '{}'", cert_path)));
    const std::string key_path = manual->key_file();
    auto key = read_secret_file(key_path);
    if (!key)
        return std::unexpected(
            std::move(key.error()).context(fmt::format("failed to read manual TLS private key from '{}'", key_path)));
    SecretData data;
    data.emplace("tls.crt", std::move(*certificate));
    data.emplace("tls.key", std::move(*key));
    return data;
}

base::Result<std::optional<SecretData>> Dns01SecretProvider::resolve(const RunInputs& run) const {
    const auto& cert_manager = run.config.cert_manager;
    if (!cert_manager) return base::fail(cert_manager_missing);
    const auto* dns01 = std::get_if<config::Dns01>(&cert_manager->issuer);
    if (!dns01) return std::optional<SecretData>{};
    if (dns01->credentials.empty()) return base::fail("config.cert_manager dns01.credentials is empty");
    SecretData data;
    for (const auto& [key, value] : dns01->credentials) data.emplace(key, value);
    return data;
}

base::Result<std::optional<SecretData>> SmtpSecretProvider::resolve(const RunInputs& run) const {
    const auto& platform_core = run.config.platform_core;
    if (!platform_core || !platform_core->smtp_client)
        return base::fail("config.platform_core.smtpClient is not configured but is required");
    const config::SmtpClientValues& smtp = *platform_core->smtp_client;
    // Port and flag become texts too, so a mapping has to compare data.useSsl with 'true', not
    // with true.
    SecretData data;
    data.emplace("host", base::SecretText(smtp.host));
    data.emplace("port", base::SecretText(std::to_string(smtp.port)));
    data.emplace("from", base::SecretText(smtp.from));
    data.emplace("username", base::SecretText(smtp.username));
    data.emplace("password", base::SecretText(smtp.password));
    data.emplace("useSsl", base::SecretText(smtp.use_ssl ? "true" : "false"));
    return data;
}

base::Result<SecretData> apply_secret_mapping(const TextMap& mapping, SecretData data, const TransformCall& call) {
    if (mapping.empty()) return data;
    json object = json::object();
    for (const auto& [key, value] : data) {
        if (!base::is_valid_utf8(value.expose())) {
            base::wipe_json_strings(object);
            return base::fail(fmt::format("failed to encode secret data for CEL: the value of '{}' is not valid UTF-8",
                                          catalog_excerpt(key)));
        }
        // This is a second plain copy of the value, so the object has to be wiped on every way
        // out, as above and after the evaluation.
        object[key] = std::string(value.expose());
    }
    const std::vector<std::string_view> expressions = expressions_of(mapping);
    MapEvaluation evaluation = evaluate_map_apart(TransformMode::apply, expressions, object, call);
    base::wipe_json_strings(object);
    if (evaluation.answer.bind_error)
        return base::fail("failed to bind CEL variable 'data': " + *evaluation.answer.bind_error);

    // Answers are matched to mapping entries by position. If the evaluator stops early there are
    // fewer answers than entries, and this iterator is then left at the first expression without
    // one.
    auto entry = mapping.begin();
    for (TransformEntryAnswer& answered : evaluation.answer.entries) {
        const std::string target = catalog_excerpt(entry->first);
        const std::string expression = catalog_excerpt(entry->second);
        if (answered.stage) {
            wipe_results(evaluation);
            // The evaluator's message is passed on for a parse error alone; the other two stages
            // name just the target and the expression.
            switch (*answered.stage) {
                case TransformStage::parse:
                    return base::fail(
                        fmt::format("invalid CEL expression '{}': {}", expression, answered.error.message));
                case TransformStage::evaluate:
                    return base::fail(
                        fmt::format("secret transform target '{}' (expr '{}') failed to evaluate (details "
                                    "withheld to avoid leaking secret material)",
                                    target, expression));
                case TransformStage::convert:
                    return base::fail(
                        fmt::format("secret transform target '{}' (expr '{}') produced a non-representable value",
                                    target, expression));
            }
        }
        json& value = *answered.value;
        if (!value.is_string()) {
            // Taken before the wipe touches the value; the view points at a literal and stays
            // valid.
            const std::string_view kind = json_kind(value);
            wipe_results(evaluation);
            return base::fail(
                fmt::format("secret transform target '{}' (expr '{}') must evaluate to a string, got a {} value",
                            target, expression, kind));
        }
        // Replaces a provider's key of the same name. Later expressions do not notice, since all
        // of them have already been evaluated.
        data.insert_or_assign(entry->first, base::SecretText::take(std::move(value.get_ref<std::string&>())));
        ++entry;
    }
    // Looked at after the answers, so a bad expression that was answered before the process failed
    // is reported first. With every entry answered there is no target to name, and the error
    // speaks of the whole transform.
    if (evaluation.failure) {
        wipe_results(evaluation);
        // The evaluator's own message is never part of this (it may quote
        // the data); why its process ended is.
        const std::string scope =
            call.scope.empty() ? "" : fmt::format(" (transform '{}')", catalog_excerpt(call.scope));
        if (entry == mapping.end())
            return base::fail(fmt::format("secret transform failed to evaluate: {}{}", *evaluation.failure, scope));
        return base::fail(fmt::format("secret transform target '{}' (expr '{}') failed to evaluate: {}{}",
                                      catalog_excerpt(entry->first), catalog_excerpt(entry->second),
                                      *evaluation.failure, scope));
    }
    return data;
}

}  // namespace installer_commons::engine::catalog

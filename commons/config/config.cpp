/*
 * Reads the whole installer configuration from YAML and writes it back. Reading parses the text,
 * hands the top-level entries to the reader of the matching section, then fills in defaults and
 * applies the environment to the assembled Config. Writing checks the paths first, builds a YAML
 * value with a fixed key order and emits it as text. Errors in reading come back as a ReadError,
 * those in writing as a base::Error with context.
 */
#include "commons/config/config.h"

#include "commons/base/utf8.h"
#include "commons/config/environment_secret.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_scalar.h"
#include "commons/platform/yaml/yaml_writer.h"

namespace installer_commons::config {

using platform::yaml::emit_yaml;
using platform::yaml::is_null;
using platform::yaml::missing_field;
using platform::yaml::Node;
using platform::yaml::parse_yaml;
using platform::yaml::read_fields;
using platform::yaml::ReadError;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;
using platform::yaml::record_entries;
using platform::yaml::YamlValue;

namespace {

// Reads an optional section: absent or null is not set.
template <typename T, typename Read>
ReadResult<void> optional_section_into(std::optional<T>& out, const Node& value, const ReadForm& form, Read&& read) {
    // Null is handled before `read` is called, so the section readers never have to accept it
    // themselves.
    if (is_null(value)) {
        out.reset();
        return {};
    }
    auto section = read(value, form);
    // On failure `out` keeps its former value, as it is assigned only after a successful read.
    if (!section) return std::unexpected(std::move(section.error()));
    out = std::move(*section);
    return {};
}

}  // namespace

// Paths are carried as texts, so a path that does not hold UTF-8 can only be
// caught before a writer sees it.
bool paths_are_utf8(const Config& config) {
    // The list of paths below is kept by hand: a new path field in the config has to be added here
    // to be checked before writing.
    auto ok = [](const std::string& path) { return base::is_valid_utf8(path); };
    if (const auto& ssh = config.settings.ssh)
        if (!ok(ssh->public_key.path) || !ok(ssh->private_key.path)) return false;
    // Only the KubeconfigFile method is checked; with another method held in the variant, `file`
    // is null and the test is skipped.
    if (const auto& cluster = config.settings.kube_config)
        if (const auto* file = std::get_if<KubeconfigFile>(&cluster->auth_method); file && !ok(file->path))
            return false;
    // The http01 and dns01 issuers pass here, since only Manual holds paths.
    if (const auto& input = config.cert_manager)
        if (const auto* manual = std::get_if<Manual>(&input->issuer);
            manual && (!ok(manual->cert_path) || !ok(manual->key_path)))
            return false;
    return true;
}

std::expected<Config, ReadError> Config::deserialize(const Node& root, const ReadForm& form,
                                                     const base::Environment& environment) {
    auto entries = record_entries(root, "struct Config", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    Config config;
    // These two are held apart because their absence matters after the loop: missing settings are
    // an error, while missing steps get a default. The other four sections go straight into
    // `config`.
    std::optional<Settings> settings;
    std::optional<InstallSteps> install_steps;
    auto read = read_fields(
        *entries, {"settings", "install_steps", "infrastructure", "products", "cert_manager", "platform_core"},
        [&](std::string_view key, const Node& value) -> ReadResult<void> {
            if (key == "settings") {
                auto section = read_settings(value, form);
                if (!section) return std::unexpected(std::move(section.error()));
                settings = std::move(*section);
                return {};
            }
            if (key == "install_steps") {
                auto steps = read_install_steps(value, form);
                if (!steps) return std::unexpected(std::move(steps.error()));
                install_steps = std::move(*steps);
                return {};
            }
            if (key == "infrastructure")
                return optional_section_into(config.infrastructure, value, form, read_infrastructure);
            if (key == "products") return optional_section_into(config.products, value, form, read_bundle_input);
            if (key == "cert_manager")
                return optional_section_into(config.cert_manager, value, form, read_cert_manager_input);
            // The one listed key left over is platform_core. A key added to the list above needs
            // its own branch before this line, or it would be read as that section.
            return optional_section_into(config.platform_core, value, form, read_platform_core);
        });
    if (!read) return std::unexpected(std::move(read.error()));
    // Checked after the loop, so an error inside a section that is present is reported ahead of
    // missing settings.
    if (!settings) return std::unexpected(missing_field("settings", root));
    config.settings = std::move(*settings);
    // The default applies only when the key is absent; a list that is present is taken as
    // read_install_steps returns it.
    config.install_steps = install_steps ? std::move(*install_steps) : default_install_steps();
    // Must come after the assignments above. Run earlier, it would see default settings, and
    // whatever it changed there would be overwritten.
    take_environment_passwords(config, environment);
    return config;
}

// Uses the default ReadForm for the document; the cert_manager reader tightens it for its own
// section. The parsed document stays alive throughout the call, as deserialize works on its nodes
// by reference.
std::expected<Config, ReadError> Config::deserialize_yaml(std::string_view text, const base::Environment& environment) {
    auto document = parse_yaml(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return deserialize(document->root(), ReadForm{}, environment);
}

// Absent sections are written as null and not left out, so the document shows the same six keys
// whatever is set. Null reads back as absent.
YamlValue Config::to_yaml_value() const {
    YamlValue out;
    out.add("settings", write_settings(settings));
    out.add("install_steps", write_install_steps(install_steps));
    out.add("infrastructure", infrastructure ? write_infrastructure(*infrastructure) : YamlValue::null());
    out.add("products", products ? write_bundle_input(*products) : YamlValue::null());
    out.add("cert_manager", cert_manager ? write_cert_manager_input(*cert_manager) : YamlValue::null());
    out.add("platform_core", platform_core ? write_platform_core(*platform_core) : YamlValue::null());
    return out;
}

base::Result<std::string> Config::serialize_yaml() const {
    constexpr const char* failed = "Failed to serialize config to YAML";
    // Done before the value tree is built, so a bad path gets this specific message and emit_yaml
    // is not reached.
    if (!paths_are_utf8(*this))
        return std::unexpected(base::Error("path contains invalid UTF-8 characters").context(failed));
    auto text = emit_yaml(to_yaml_value());
    if (!text) return std::unexpected(base::Error(std::move(text.error())).context(failed));
    return std::move(*text);
}

}  // namespace installer_commons::config

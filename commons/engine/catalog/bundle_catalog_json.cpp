#include "commons/engine/catalog/bundle_catalog_json.h"

#include <yaml.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

json text_map_to_json(const TextMap& map) {
    json object = json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json ids_to_json(const std::vector<base::Uuid>& ids) {
    json array = json::array();
    for (const base::Uuid& id : ids) array.push_back(id.to_string());
    return array;
}

json chart_to_json(const Chart& chart) {
    json object = json::object();
    object["name"] = chart.name;
    object["version"] = chart.version;
    object[std::string(chart.location.key())] = chart.location.text();
    object["values"] = chart.values ? *chart.values : json(nullptr);
    object["secret-providers"] = chart.secret_providers;
    json references = json::array();
    for (const ValueProviderRef& reference : chart.value_providers) {
        json entry = {{"id", reference.id}};
        if (reference.transform) entry["transform"] = text_map_to_json(*reference.transform);
        references.push_back(std::move(entry));
    }
    object["value-providers"] = std::move(references);
    object["namespace"] = optional_text(chart.namespace_);
    object["timeout"] = optional_text(chart.timeout);
    return object;
}

json operator_to_json(const Operator& op) {
    json object = json::object();
    object["name"] = op.name;
    object["version"] = op.version;
    object["namespace"] = op.namespace_;
    if (const auto* helm = std::get_if<DeploymentMethod::Helm>(&op.method.kind)) {
        object[std::string(helm->location.key())] = helm->location.text();
    } else {
        object["kubectl_yaml_path"] = std::get<DeploymentMethod::Kubectl>(op.method.kind).yaml_path;
    }
    if (op.values) object["values"] = *op.values;
    return object;
}

json module_to_json(const BundleDeployer& module) {
    json object = json::object();
    object["id"] = module.id.to_string();
    object["name"] = module.name;
    object["version"] = module.version;
    object["namespace"] = module.namespace_;
    object["description"] = module.description;
    object["system"] = module.system;
    json charts = json::array();
    for (const Chart& chart : module.charts) charts.push_back(chart_to_json(chart));
    object["charts"] = std::move(charts);
    json operators = json::array();
    for (const Operator& op : module.operators) operators.push_back(operator_to_json(op));
    object["operators"] = std::move(operators);
    // A module that gives no resources would otherwise come out as three
    // empty quantities, which the reader refuses; leaving the member out reads
    // back as the same empty resources.
    if (!module.resources.empty()) {
        object["resources"] = {
            {"cpu", module.resources.cpu}, {"memory", module.resources.memory}, {"storage", module.resources.storage}};
    }
    object["forecast"] = module.forecast ? json(*module.forecast) : json(nullptr);
    object["dependencies"] = ids_to_json(module.dependencies);
    object["children"] = bundle_to_json(module.children);
    return object;
}

// ---- YAML writing ----------------------------------------------------------

class Emitter {
public:
    Emitter() {
        if (!yaml_emitter_initialize(&emitter_)) {
            failure_ = "cannot initialise the YAML writer";
            return;
        }
        initialised_ = true;
        yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
        yaml_emitter_set_unicode(&emitter_, 1);
        // An unlimited width keeps every scalar on one line.
        yaml_emitter_set_width(&emitter_, -1);
        yaml_emitter_set_indent(&emitter_, 2);
    }
    ~Emitter() {
        if (initialised_) yaml_emitter_delete(&emitter_);
    }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // After the first failure further events are dropped; the failure is
    // reported once at the end.
    void emit(yaml_event_t& event) {
        if (!failure_.empty()) {
            yaml_event_delete(&event);
            return;
        }
        if (!yaml_emitter_emit(&emitter_, &event)) {
            failure_ = emitter_.problem ? emitter_.problem : "YAML writer failure";
        }
    }
    void refuse(std::string problem) {
        if (failure_.empty()) failure_ = std::move(problem);
    }
    base::Result<std::string> take() {
        if (!failure_.empty()) return base::fail(failure_);
        return std::move(out_);
    }

private:
    static int write(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }
    yaml_emitter_t emitter_{};
    bool initialised_ = false;
    std::string failure_;
    std::string out_;
};

bool reads_as_other_kind(std::string_view text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::string_view schema_words[] = {"true", "false", "null", "yes", "no",
                                                        "on",   "off",   "y",    "n",   "~"};
    return std::find(std::begin(schema_words), std::end(schema_words), lower) != std::end(schema_words);
}

// Plain style only for texts that cannot read as anything but the same text
// (identifier-like, not a keyword of any YAML schema); everything else is
// double-quoted.
bool plain_is_safe(std::string_view text) {
    if (text.empty() || reads_as_other_kind(text)) return false;
    auto first = static_cast<unsigned char>(text.front());
    if (!std::isalpha(first) && first != '_') return false;
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/';
    });
}

void emit_scalar(Emitter& emitter, const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // libyaml refuses a scalar that is not UTF-8 here and leaves the event
    // unset, so it must not be emitted.
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                      static_cast<int>(text.size()), 1, 1, style)) {
        emitter.refuse("a text is not valid UTF-8");
        return;
    }
    emitter.emit(event);
}

void emit_string(Emitter& emitter, const std::string& text) {
    emit_scalar(emitter, text, plain_is_safe(text) ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
}

std::string float_text(double number) {
    if (std::isnan(number)) return ".nan";
    if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
    std::string text = fmt::format("{}", number);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

void emit_value(Emitter& emitter, const json& value) {
    yaml_event_t event;
    switch (value.type()) {
        case json::value_t::object: {
            yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                                value.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
            emitter.emit(event);
            for (const auto& [key, member] : value.items()) {
                emit_string(emitter, key);
                emit_value(emitter, member);
            }
            yaml_mapping_end_event_initialize(&event);
            emitter.emit(event);
            return;
        }
        case json::value_t::array: {
            yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                                 value.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
            emitter.emit(event);
            for (const json& element : value) emit_value(emitter, element);
            yaml_sequence_end_event_initialize(&event);
            emitter.emit(event);
            return;
        }
        case json::value_t::string: emit_string(emitter, value.get_ref<const std::string&>()); return;
        case json::value_t::boolean:
            emit_scalar(emitter, value.get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
            return;
        case json::value_t::number_integer:
            emit_scalar(emitter, std::to_string(value.get<std::int64_t>()), YAML_PLAIN_SCALAR_STYLE);
            return;
        case json::value_t::number_unsigned:
            emit_scalar(emitter, std::to_string(value.get<std::uint64_t>()), YAML_PLAIN_SCALAR_STYLE);
            return;
        case json::value_t::number_float:
            emit_scalar(emitter, float_text(value.get<double>()), YAML_PLAIN_SCALAR_STYLE);
            return;
        default: emit_scalar(emitter, "null", YAML_PLAIN_SCALAR_STYLE); return;
    }
}

}  // namespace

json bundle_to_json(const std::vector<BundleDeployer>& modules) {
    json array = json::array();
    for (const BundleDeployer& module : modules) array.push_back(module_to_json(module));
    return array;
}

json secret_provider_to_json(const SecretProviderConfig& provider) {
    const SecretSpec& spec = provider.secret;
    json secret = json::object();
    secret["namespace"] = spec.namespace_;
    secret["name"] = spec.name;
    secret["type"] = std::string(to_catalog_word(spec.type));
    secret["mapping"] = spec.mapping ? text_map_to_json(*spec.mapping) : json(nullptr);
    secret["annotations"] = text_map_to_json(spec.annotations);
    secret["labels"] = text_map_to_json(spec.labels);
    return {{"secret", std::move(secret)}};
}

json value_provider_to_json(const ValueProviderConfig& provider) {
    return {{"mapping", provider.mapping ? text_map_to_json(*provider.mapping) : json(nullptr)}};
}

json catalog_to_json(const Bundle& catalog) {
    json values = json::object();
    for (const auto& [key, value] : catalog.values) values[key] = value;
    json secret_providers = json::object();
    for (const auto& [id, provider] : catalog.secret_providers)
        secret_providers[id] = secret_provider_to_json(provider);
    json value_providers = json::object();
    for (const auto& [id, provider] : catalog.value_providers) value_providers[id] = value_provider_to_json(provider);
    return {{"bundles", bundle_to_json(catalog.bundles)},
            {"values", std::move(values)},
            {"secret-providers", std::move(secret_providers)},
            {"value-providers", std::move(value_providers)}};
}

base::Result<std::string> write_yaml(const json& value) {
    Emitter emitter;
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emitter.emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emitter.emit(event);
    emit_value(emitter, value);
    yaml_document_end_event_initialize(&event, 1);
    emitter.emit(event);
    yaml_stream_end_event_initialize(&event);
    emitter.emit(event);
    return emitter.take();
}

}  // namespace installer_commons::engine::catalog

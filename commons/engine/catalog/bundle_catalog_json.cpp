/*
 * Turns catalog records into their JSON form and back, and writes a JSON value as YAML text. The
 * writing templates walk from catalog to modules, charts and operators, copying from a lent
 * catalog and moving out of a given one. FormReader looks for the same member names, so a name
 * changed on one side must change on the other. Both FormReader and Emitter keep their first
 * failure and let the walk go on; catalog_from_json and write_yaml turn it into an error at the
 * end, and the partial result is dropped.
 */
#include "commons/engine/catalog/bundle_catalog_json.h"

#include <yaml.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

json text_map_to_json(const TextMap& map) {
    json object = json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

// Both branches are spelled as json so that the conditional has one type. The parentheses matter,
// because json{...} with braces would make an array around the text.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json ids_to_json(const std::vector<base::Uuid>& ids) {
    json array = json::array();
    for (const base::Uuid& id : ids) array.push_back(id.to_string());
    return array;
}

// A member of a record as the writer takes it: copied from a catalog it is
// lent, moved out of one it is given.
template <typename Record, typename Member>
decltype(auto) taken(Member& member) {
    // Record decides, not Member. A call with a const Bundle& gives a const Record and so a const
    // reference; a call with an rvalue gives a plain Record and so a move. The caller has to name
    // Record explicitly, as it cannot be deduced from the argument.
    if constexpr (std::is_const_v<std::remove_reference_t<Record>>) return std::as_const(member);
    else return std::move(member);
}

// Only the values document goes through taken; the other members are copied even out of a chart
// that is given.
template <typename ChartRecord>
json chart_members(ChartRecord&& chart) {
    json object = json::object();
    object["name"] = chart.name;
    object["version"] = chart.version;
    // The kind of location is told by the member's name alone, as in "repository" with the URL as
    // its text. FormReader::location finds the kind again by looking for these names.
    object[std::string(chart.location.key())] = chart.location.text();
    // Absent values are written as null, and the reader takes null and a missing member alike as
    // none.
    object["values"] = chart.values ? json(taken<ChartRecord>(*chart.values)) : json(nullptr);
    object["secret-providers"] = chart.secret_providers;
    json references = json::array();
    for (const ValueProviderRef& reference : chart.value_providers) {
        json entry = {{"id", reference.id}};
        // The member is left out when there is no transform, so an empty transform, written as {},
        // still reads back as a present but empty map.
        if (reference.transform) entry["transform"] = text_map_to_json(*reference.transform);
        references.push_back(std::move(entry));
    }
    object["value-providers"] = std::move(references);
    object["namespace"] = optional_text(chart.namespace_);
    object["timeout"] = optional_text(chart.timeout);
    return object;
}

template <typename OperatorRecord>
json operator_members(OperatorRecord&& op) {
    json object = json::object();
    object["name"] = op.name;
    object["version"] = op.version;
    object["namespace"] = op.namespace_;
    if (const auto* helm = std::get_if<DeploymentMethod::Helm>(&op.method.kind)) {
        object[std::string(helm->location.key())] = helm->location.text();
    } else {
        // The reader takes an operator for a kubectl one when it finds no location member, so this
        // branch must not write any of the three location names.
        object["kubectl_yaml_path"] = std::get<DeploymentMethod::Kubectl>(op.method.kind).yaml_path;
    }
    // Unlike a chart's, an operator's absent values are left out and not written as null, because
    // operator_of takes a null member as values that are present and null.
    if (op.values) object["values"] = taken<OperatorRecord>(*op.values);
    return object;
}

// Declared ahead because module_members and module_entries call each other for the children.
template <typename Modules>
json module_entries(Modules&& modules);

template <typename ModuleRecord>
json module_members(ModuleRecord&& module) {
    json object = json::object();
    object["id"] = module.id.to_string();
    object["name"] = module.name;
    object["version"] = module.version;
    object["namespace"] = module.namespace_;
    object["description"] = module.description;
    object["system"] = module.system;
    json charts = json::array();
    for (auto& chart : module.charts) charts.push_back(chart_members(taken<ModuleRecord>(chart)));
    object["charts"] = std::move(charts);
    json operators = json::array();
    for (auto& op : module.operators) operators.push_back(operator_members(taken<ModuleRecord>(op)));
    object["operators"] = std::move(operators);
    // A module that gives no resources would otherwise come out as three
    // empty quantities, which the reader refuses; leaving the member out reads
    // back as the same empty resources.
    if (!module.resources.empty()) {
        object["resources"] = {
            {"cpu", module.resources.cpu}, {"memory", module.resources.memory}, {"storage", module.resources.storage}};
    }
    // The number is held as an unsigned one, which is the kind the reader asks for; a signed json
    // number here would be refused.
    object["forecast"] = module.forecast ? json(*module.forecast) : json(nullptr);
    object["dependencies"] = ids_to_json(module.dependencies);
    object["children"] = module_entries(taken<ModuleRecord>(module.children));
    return object;
}

template <typename Modules>
json module_entries(Modules&& modules) {
    json array = json::array();
    for (auto& module : modules) array.push_back(module_members(taken<Modules>(module)));
    return array;
}

template <typename Catalog>
json catalog_members(Catalog&& catalog) {
    json values = json::object();
    // From a given catalog each value is moved, which leaves the map's keys in place with emptied
    // values behind them. catalog_to_json clears these remains.
    for (auto& [key, value] : catalog.values) values[key] = taken<Catalog>(value);
    json secret_providers = json::object();
    for (const auto& [id, provider] : catalog.secret_providers)
        secret_providers[id] = secret_provider_to_json(provider);
    json value_providers = json::object();
    for (const auto& [id, provider] : catalog.value_providers) value_providers[id] = value_provider_to_json(provider);
    // Each inner pair starts with a string, so the json library reads this list as an object and
    // not as an array of arrays.
    return {{"bundles", module_entries(taken<Catalog>(catalog.bundles))},
            {"values", std::move(values)},
            {"secret-providers", std::move(secret_providers)},
            {"value-providers", std::move(value_providers)}};
}

// ---- YAML writing ----------------------------------------------------------

class Emitter {
public:
    // A failed start is kept in failure_ like any later failure, so the caller need not check
    // after construction: emit drops the events and take returns the error.
    Emitter() {
        if (!yaml_emitter_initialize(&emitter_)) {
            failure_ = "cannot initialise the YAML writer";
            return;
        }
        initialised_ = true;
        // libyaml keeps the address of out_ and hands finished pieces of text to write, which
        // appends them there.
        yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
        // Characters beyond ASCII are written as they are and not as escapes.
        yaml_emitter_set_unicode(&emitter_, 1);
        // An unlimited width keeps every scalar on one line.
        yaml_emitter_set_width(&emitter_, -1);
        yaml_emitter_set_indent(&emitter_, 2);
    }
    ~Emitter() {
        // After a failed initialise there is nothing that may be deleted, hence the flag.
        if (initialised_) yaml_emitter_delete(&emitter_);
    }
    // The emitter holds a pointer to this object's out_, so a copy would go on writing into the
    // string of the object it was copied from.
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // After the first failure further events are dropped; the failure is
    // reported once at the end.
    void emit(yaml_event_t& event) {
        if (!failure_.empty()) {
            // An event not handed to libyaml still owns its memory and must be deleted here.
            // yaml_emitter_emit takes the event over even when it fails, so the path below must
            // not delete it.
            yaml_event_delete(&event);
            return;
        }
        if (!yaml_emitter_emit(&emitter_, &event)) {
            failure_ = emitter_.problem ? emitter_.problem : "YAML writer failure";
        }
    }
    // Records a failure found before an event exists, such as a text libyaml will not take. An
    // earlier failure stays in place.
    void refuse(std::string problem) {
        if (failure_.empty()) failure_ = std::move(problem);
    }
    // Call once, after the stream end event: libyaml buffers its output, and out_ is complete only
    // when that event has flushed it. The text is moved out.
    base::Result<std::string> take() {
        if (!failure_.empty()) return base::fail(failure_);
        return std::move(out_);
    }

private:
    static int write(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        // Any result other than 1 would tell libyaml that the write failed.
        return 1;
    }
    yaml_emitter_t emitter_{};
    bool initialised_ = false;
    std::string failure_;
    std::string out_;
};

// The comparison ignores case, so "Yes", "NO" and "Null" count as keywords too. The cast to
// unsigned char is needed because std::tolower is undefined for negative values.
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
    // A leading digit, sign or dot could start a number, so such texts are quoted: "1.0.0" and
    // ".5" get quotes, while "web" and "v1.2" stay plain.
    if (!std::isalpha(first) && first != '_') return false;
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/';
    });
}

void emit_scalar(Emitter& emitter, const std::string& text, yaml_scalar_style_t style) {
    // No tag is given, so both implicit flags are set to 1, which lets libyaml write the scalar in
    // either style without one. The length is passed explicitly, so a zero byte inside the text
    // does not cut it short.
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

// For texts and keys only. Numbers, booleans and null call emit_scalar with the plain style
// directly, since quotes would turn them into strings.
void emit_string(Emitter& emitter, const std::string& text) {
    emit_scalar(emitter, text, plain_is_safe(text) ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
}

std::string float_text(double number) {
    if (std::isnan(number)) return ".nan";
    if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
    std::string text = fmt::format("{}", number);
    // A whole number would otherwise read back as an integer: 2.0 is formatted as "2" and becomes
    // "2.0". A text such as "1e+20" has an exponent already and stays as it is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// Calls itself for members and elements, sending a start event, the contents and an end event for
// each container. Failures are not checked here, because the emitter drops what follows the first
// one.
void emit_value(Emitter& emitter, const json& value) {
    yaml_event_t event;
    switch (value.type()) {
        case json::value_t::object: {
            // An empty object is given the flow style and comes out as {}.
            yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                                value.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
            emitter.emit(event);
            for (const auto& [key, member] : value.items()) {
                // libyaml tells keys from values by their turn, so each key must be followed by
                // exactly one value. Keys are quoted by the same rule as texts, so a key "on" or
                // "8080" stays a string.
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
        // Signed and unsigned numbers are handled apart because 18446744073709551615 fits in
        // uint64 but not in int64.
        case json::value_t::number_integer:
            emit_scalar(emitter, std::to_string(value.get<std::int64_t>()), YAML_PLAIN_SCALAR_STYLE);
            return;
        case json::value_t::number_unsigned:
            emit_scalar(emitter, std::to_string(value.get<std::uint64_t>()), YAML_PLAIN_SCALAR_STYLE);
            return;
        case json::value_t::number_float:
            emit_scalar(emitter, float_text(value.get<double>()), YAML_PLAIN_SCALAR_STYLE);
            return;
        // Takes null, and also the binary and discarded kinds, which have no form of their own
        // here.
        default: emit_scalar(emitter, "null", YAML_PLAIN_SCALAR_STYLE); return;
    }
}

// ---- Reading the JSON form -------------------------------------------------
//
// The form the catalog renderer answers in: our own program wrote it from a
// catalog its reader accepted, yet it was made of outside input, so every
// member is checked to be of its kind and nothing is taken on trust. One
// pass; values move out of the document rather than being copied.

class FormReader {
public:
    // The first fault met; later ones are not looked for.
    std::optional<std::string> fault;

    bool failed() const { return fault.has_value(); }
    // Only the first fault is kept, so callers may refuse again with a broader message without
    // hiding the more exact one.
    void refuse(std::string what) {
        if (!fault) fault = std::move(what);
    }

    // Returns null both for a missing member, which is no fault, and for one of the wrong kind,
    // which is. With may_be_null a null counts as missing; without it a null is a wrong kind. The
    // pointer leads into the document, so the caller can move the value out.
    json* member(json& object, std::string_view key, json::value_t kind, bool may_be_null = false) {
        auto found = object.find(key);
        if (found == object.end() || (may_be_null && found->is_null())) return nullptr;
        if (found->type() != kind && !(kind == json::value_t::number_unsigned && found->is_number_unsigned())) {
            refuse(fmt::format("its member '{}' is not of its kind", key));
            return nullptr;
        }
        return &*found;
    }
    json* required(json& object, std::string_view key, json::value_t kind) {
        json* found = member(object, key, kind);
        // After a member of the wrong kind this second refusal has no effect: for "name": 5 the
        // fault stays "not of its kind".
        if (!found) refuse(fmt::format("its member '{}' is missing", key));
        return found;
    }
    // On a fault the empty string stands in and reading goes on. It does not reach the caller of
    // catalog_from_json, which gives back an error once a fault is set.
    std::string text(json& object, std::string_view key) {
        json* found = required(object, key, json::value_t::string);
        return found ? std::move(found->get_ref<std::string&>()) : std::string();
    }
    std::optional<std::string> optional_text(json& object, std::string_view key) {
        json* found = member(object, key, json::value_t::string, true);
        if (!found) return std::nullopt;
        return std::move(found->get_ref<std::string&>());
    }
    // On a value that is not a text, the entries read so far are returned along with the fault.
    TextMap text_map(json& object) {
        TextMap map;
        for (auto& [key, value] : object.items()) {
            if (!value.is_string()) {
                refuse("a map of texts holds another kind");
                return map;
            }
            map.emplace(key, std::move(value.get_ref<std::string&>()));
        }
        return map;
    }
    // None and an empty map stay distinct: null or a missing member gives none, while {} gives a
    // map without entries.
    std::optional<TextMap> optional_text_map(json& object, std::string_view key) {
        json* found = member(object, key, json::value_t::object, true);
        if (!found) return std::nullopt;
        return text_map(*found);
    }
    // A missing list reads as an empty one without a fault, but a null in its place is refused.
    std::vector<std::string> texts(json& object, std::string_view key) {
        std::vector<std::string> list;
        json* found = member(object, key, json::value_t::array);
        if (!found) return list;
        for (json& element : *found) {
            if (!element.is_string()) return refuse("a list of texts holds another kind"), list;
            list.push_back(std::move(element.get_ref<std::string&>()));
        }
        return list;
    }
    base::Uuid uuid(const std::string& text) {
        auto parsed = base::Uuid::parse(text);
        // The comma runs refuse first and then returns the default id as a placeholder, which is
        // dropped with the rest of the catalog.
        if (!parsed) return refuse("an id is not a UUID"), base::Uuid{};
        return *parsed;
    }
    // The names are tried in this order and the first one present decides; any further ones are
    // ignored. No result can mean that no name is there or that the URL did not parse, and in the
    // latter case the fault is already set.
    std::optional<ChartLocation> location(json& object) {
        if (auto text = optional_text(object, "repository")) return url_location<ChartLocation::Repository>(*text);
        if (auto text = optional_text(object, "uri")) return url_location<ChartLocation::Uri>(*text);
        if (auto text = optional_text(object, "local")) return ChartLocation{ChartLocation::Local{std::move(*text)}};
        return std::nullopt;
    }

    Chart chart(json& object) {
        Chart chart;
        chart.name = text(object, "name");
        chart.version = text(object, "version");
        // After a URL that did not parse, the refusal below changes nothing, as the URL's own
        // fault came first.
        if (auto where = location(object)) chart.location = std::move(*where);
        else refuse("a chart has no location");
        // Looked up directly and not through member, since values may be of any kind.
        if (auto found = object.find("values"); found != object.end() && !found->is_null())
            chart.values = std::move(*found);
        chart.secret_providers = texts(object, "secret-providers");
        if (json* references = member(object, "value-providers", json::value_t::array))
            for (json& reference : *references) {
                if (!reference.is_object()) return refuse("a value provider's reference is not an object"), chart;
                chart.value_providers.push_back({text(reference, "id"), optional_text_map(reference, "transform")});
            }
        chart.namespace_ = optional_text(object, "namespace");
        chart.timeout = optional_text(object, "timeout");
        return chart;
    }

    Operator operator_of(json& object) {
        Operator op;
        op.name = text(object, "name");
        op.version = text(object, "version");
        op.namespace_ = text(object, "namespace");
        // No location means kubectl, and then kubectl_yaml_path is required. An operator with
        // neither is refused with that member named as missing.
        if (auto where = location(object)) op.method.kind = DeploymentMethod::Helm{std::move(*where)};
        else op.method.kind = DeploymentMethod::Kubectl{text(object, "kubectl_yaml_path")};
        // A null is taken as it stands, matching operator_members, which writes the member only
        // when there are values.
        if (auto found = object.find("values"); found != object.end()) op.values = std::move(*found);
        return op;
    }

    std::vector<BundleDeployer> modules(json& list) {
        std::vector<BundleDeployer> modules;
        for (json& object : list) {
            if (!object.is_object()) return refuse("a module is not an object"), modules;
            modules.push_back(module(object));
            // Stops at the first module with a fault, so its later siblings are not read.
            if (failed()) break;
        }
        return modules;
    }

    // The id, name, version, namespace and description are required. The other members may be
    // missing and then keep the defaults of BundleDeployer, such as false for system and empty
    // lists.
    BundleDeployer module(json& object) {
        BundleDeployer module;
        module.id = uuid(text(object, "id"));
        module.name = text(object, "name");
        module.version = text(object, "version");
        module.namespace_ = text(object, "namespace");
        module.description = text(object, "description");
        if (json* system = member(object, "system", json::value_t::boolean)) module.system = system->get<bool>();
        if (json* charts = member(object, "charts", json::value_t::array))
            for (json& chart_object : *charts) {
                if (!chart_object.is_object()) return refuse("a chart is not an object"), module;
                module.charts.push_back(chart(chart_object));
            }
        if (json* operators = member(object, "operators", json::value_t::array))
            for (json& op : *operators) {
                if (!op.is_object()) return refuse("an operator is not an object"), module;
                module.operators.push_back(operator_of(op));
            }
        // Once the member is present, all three quantities are required. Their texts are not
        // checked as quantities here.
        if (json* resources = member(object, "resources", json::value_t::object, true))
            module.resources = {text(*resources, "cpu"), text(*resources, "memory"), text(*resources, "storage")};
        if (json* forecast = member(object, "forecast", json::value_t::number_unsigned, true))
            module.forecast = forecast->get<std::uint64_t>();
        for (const std::string& id : texts(object, "dependencies")) module.dependencies.push_back(uuid(id));
        // Children are read by the same function as the top-level list, to whatever depth they are
        // nested.
        if (json* children = member(object, "children", json::value_t::array)) module.children = modules(*children);
        return module;
    }

private:
    template <typename Kind>
    std::optional<ChartLocation> url_location(const std::string& text) {
        auto url = platform::url::Url::parse(text);
        // Kind is given by the caller because the same URL text is valid for a repository and for
        // a uri; only the member's name tells them apart.
        if (!url) return refuse("a location is not a URL"), std::nullopt;
        return ChartLocation{Kind{std::move(*url)}};
    }
};

}  // namespace

json bundle_to_json(const std::vector<BundleDeployer>& modules) { return module_entries(modules); }

json module_to_json(const BundleDeployer& module) { return module_members(module); }

json chart_to_json(const Chart& chart) { return chart_members(chart); }

json operator_to_json(const Operator& op) { return operator_members(op); }

json secret_provider_to_json(const SecretProviderConfig& provider) {
    const SecretSpec& spec = provider.secret;
    json secret = json::object();
    secret["namespace"] = spec.namespace_;
    secret["name"] = spec.name;
    secret["type"] = std::string(to_catalog_word(spec.type));
    // Null stands for no mapping, which the reader keeps apart from an empty one. Annotations and
    // labels are not optional and are written as {} when empty.
    secret["mapping"] = spec.mapping ? text_map_to_json(*spec.mapping) : json(nullptr);
    secret["annotations"] = text_map_to_json(spec.annotations);
    secret["labels"] = text_map_to_json(spec.labels);
    return {{"secret", std::move(secret)}};
}

json value_provider_to_json(const ValueProviderConfig& provider) {
    return {{"mapping", provider.mapping ? text_map_to_json(*provider.mapping) : json(nullptr)}};
}

// The argument is const, so every value is copied and the catalog is left as it was.
json catalog_to_json(const Bundle& catalog) { return catalog_members(catalog); }

json catalog_to_json(Bundle&& catalog) {
    json form = catalog_members(std::move(catalog));
    // The walk has moved values out and left the rest, so the caller's catalog is reset to an
    // empty one and not left half filled. This also lets go of its source_text.
    catalog = Bundle{};
    return form;
}

// libyaml demands this order of events: stream start, document start, one root value, document
// end, stream end. The results of the single steps are not looked at, as take reports the first
// failure.
base::Result<std::string> write_yaml(const json& value) {
    Emitter emitter;
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emitter.emit(event);
    // The last argument marks the start as implicit, so no "---" line is written.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emitter.emit(event);
    emit_value(emitter, value);
    yaml_document_end_event_initialize(&event, 1);
    emitter.emit(event);
    yaml_stream_end_event_initialize(&event);
    emitter.emit(event);
    return emitter.take();
}

// The document is taken by value because the reader moves texts out of it; a caller who moves it
// in avoids a copy. The catalog returned has no source_text.
base::Result<Bundle> catalog_from_json(json document) {
    FormReader reader;
    Bundle catalog;
    if (!document.is_object()) return base::fail("the catalog's JSON form is not an object");
    // The bundles list is the only required member at this level; the other three may be missing
    // and then give empty maps.
    if (json* modules = reader.required(document, "bundles", json::value_t::array))
        catalog.bundles = reader.modules(*modules);
    if (json* values = reader.member(document, "values", json::value_t::object))
        for (auto& [key, value] : values->items()) catalog.values.emplace(key, std::move(value));
    if (json* providers = reader.member(document, "secret-providers", json::value_t::object))
        for (auto& [id, provider] : providers->items()) {
            json* secret = provider.is_object() ? reader.required(provider, "secret", json::value_t::object) : nullptr;
            if (!secret) {
                // Takes effect only when the provider is not an object. For an object without a
                // secret, required has already recorded that the member is missing.
                reader.refuse("a secret provider has no secret");
                break;
            }
            SecretSpec spec;
            spec.namespace_ = reader.text(*secret, "namespace");
            spec.name = reader.text(*secret, "name");
            const std::string type = reader.text(*secret, "type");
            // "opaque" needs no assignment, being the default of SecretSpec. The words must match
            // those of to_catalog_word.
            if (type == "tls") spec.type = SecretType::tls;
            else if (type == "dockerconfigjson") spec.type = SecretType::dockerconfigjson;
            else if (type != "opaque") reader.refuse("a secret's type is not one of its words");
            spec.mapping = reader.optional_text_map(*secret, "mapping");
            if (json* annotations = reader.member(*secret, "annotations", json::value_t::object))
                spec.annotations = reader.text_map(*annotations);
            if (json* labels = reader.member(*secret, "labels", json::value_t::object))
                spec.labels = reader.text_map(*labels);
            catalog.secret_providers.emplace(id, SecretProviderConfig{std::move(spec)});
        }
    if (json* providers = reader.member(document, "value-providers", json::value_t::object))
        for (auto& [id, provider] : providers->items()) {
            if (!provider.is_object()) {
                reader.refuse("a value provider is not an object");
                break;
            }
            catalog.value_providers.emplace(id, ValueProviderConfig{reader.optional_text_map(provider, "mapping")});
        }
    // The one place where faults turn into an error. It must come after all the reading, because
    // the readers above hand back placeholders and partial lists on a fault.
    if (reader.fault) return base::fail("the catalog's JSON form cannot be read: " + *reader.fault);
    return catalog;
}

}  // namespace installer_commons::engine::catalog

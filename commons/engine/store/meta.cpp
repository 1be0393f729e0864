/*
 * Turns a run's snapshot into the text of meta.yaml and back. Reading parses the text into nodes,
 * hands each known key to the reader for its type, and afterwards checks that the required fields
 * turned up. Writing builds a value tree in a fixed key order, leaves out what is unset, and emits
 * it as one text, which then replaces the file. The two directions are separate code, so a new
 * field has to go into the key list, the reading branch and the writer together.
 */
#include "commons/engine/store/meta.h"

#include <array>

#include "commons/base/utf8.h"
#include "commons/config/infrastructure.h"
#include "commons/config/settings.h"
#include "commons/engine/store/state_dir.h"
#include "commons/engine/store/state_files.h"
#include "commons/engine/store/yaml_fields.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_uuid_list.h"
#include "commons/platform/yaml/yaml_writer.h"

namespace installer_commons::engine::store {

namespace yaml = platform::yaml;

using yaml::Node;
using yaml::ReadError;
using yaml::ReadForm;
using yaml::ReadResult;
using yaml::YamlValue;

namespace {

// The order must match the numeric values of RunStatus, because to_string uses the value as an
// index here. The same spellings are what the reader accepts, so changing one makes files with the
// old spelling unreadable.
constexpr std::array<std::string_view, 3> status_names = {"in_progress", "completed", "failed"};

ReadResult<RunStatus> read_status(const Node& node, const ReadForm& form) {
    return fields::unit_variant<RunStatus>(node, form, status_names);
}

ReadResult<base::SystemTime> read_instant(const Node& node, const ReadForm& form) {
    auto text = yaml::read_text(node, form);
    if (!text) return std::unexpected(std::move(text.error()));
    auto instant = base::parse_rfc3339(*text);
    // The node's mark goes with the message, so the error can point to the place of the bad time
    // in the file.
    if (!instant) return std::unexpected(ReadError(instant.error().message(), node.mark()));
    return *instant;
}

ReadResult<StepHashes> read_step_hashes(const Node& node, const ReadForm& form) {
    StepHashes hashes;
    // A key with nothing after it reads as an empty map. An empty value that carries a tag is not
    // excused and fails the next check.
    if (node.is_empty_plain() && !node.has_tag()) return hashes;
    // A mapping is refused too if its tag lies outside the core schema.
    if (!node.is_mapping() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(yaml::invalid_type(node, "a map", form));
    for (const auto& entry : node.entries()) {
        auto key = yaml::read_text(*entry.key, form);
        if (!key) return std::unexpected(std::move(key.error()));
        auto value = yaml::read_text(*entry.value, form);
        // Ties the error to its step id, as all entries go through the same reader.
        if (!value) return std::unexpected(std::move(value.error()).within(*key));
        // A repeated id keeps the later fingerprint.
        hashes.insert_or_assign(std::move(*key), std::move(*value));
    }
    return hashes;
}

ReadResult<std::set<base::Uuid>> read_module_set(const Node& node, const ReadForm& form) {
    auto list = yaml::yaml_deserialize_uuid_list(node, form);
    if (!list) return std::unexpected(std::move(list.error()));
    // The set drops repeated ids and sorts the rest: a list b, a, b in the file comes back as a, b
    // and is written in that order the next time.
    return std::set<base::Uuid>(list->begin(), list->end());
}

// No field is required here. An absent key leaves its member at the default, so `data: {}` reads
// as an empty state.
ReadResult<State> read_state(const Node& node, const ReadForm& form) {
    auto entries = yaml::record_entries(node, "struct State", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    State state;
    // Joins two readers: optional_into wants one for the whole value, while read_provisioned_vm
    // handles a single element of the list.
    auto read_vms = [](const Node& value, const ReadForm& f) {
        return fields::read_list(value, f, read_provisioned_vm);
    };
    auto read = yaml::read_fields(
        *entries,
        {"vms", "credentials", "preflight", "kubernetes_cluster", "kube_api_address", "rke2_cloud_init_enabled",
         "vm_config", "merge_with_existing_kubeconfig", "installed_modules"},
        [&](std::string_view key, const Node& value) -> ReadResult<void> {
            if (key == "vms") return fields::optional_into(state.vms, value, form, read_vms);
            if (key == "credentials")
                return fields::optional_into(state.credentials, value, form, read_cluster_credentials);
            if (key == "preflight") return fields::optional_into(state.preflight, value, form, read_preflight_results);
            if (key == "kubernetes_cluster")
                return fields::optional_into(state.kubernetes_cluster, value, form, config::read_kubernetes_cluster);
            if (key == "kube_api_address")
                return fields::optional_into(state.kube_api_address, value, form, fields::text);
            if (key == "rke2_cloud_init_enabled")
                return fields::optional_into(state.rke2_cloud_init_enabled, value, form, fields::boolean);
            if (key == "vm_config") return fields::optional_into(state.vm_config, value, form, config::read_vm_config);
            if (key == "merge_with_existing_kubeconfig")
                return fields::optional_into(state.merge_with_existing_kubeconfig, value, form, fields::boolean);
            // Reached for installed_modules, the one listed key without a test above. A key added
            // to the list but given no branch would end up here and be read as a list of module
            // ids.
            auto modules = read_module_set(value, form);
            if (!modules) return std::unexpected(std::move(modules.error()));
            state.installed_modules = std::move(*modules);
            return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return state;
}

// Unset members leave no key at all, so a fresh state gives an empty mapping. Nothing is emitted
// yet, so an error from here leaves no partial text behind.
std::expected<YamlValue, std::string> write_state(const State& state) {
    YamlValue out = YamlValue::mapping();
    if (state.vms) {
        YamlValue::Sequence vms;
        for (const auto& vm : *state.vms) vms.push_back(write_provisioned_vm(vm));
        out.add("vms", YamlValue::sequence(std::move(vms)));
    }
    if (state.credentials) {
        // Of the member writers called here, this is the one that can report a failure; the others
        // return a plain value.
        auto credentials = write_cluster_credentials(*state.credentials);
        if (!credentials) return std::unexpected(std::move(credentials.error()));
        out.add("credentials", std::move(*credentials));
    }
    if (state.preflight) out.add("preflight", write_preflight_results(*state.preflight));
    if (state.kubernetes_cluster) {
        // The pointer is null when the cluster uses another kind of authentication, so the check
        // applies just to a kubeconfig path. It has to come before write_kubernetes_cluster, whose
        // result has no room for an error.
        const auto* file = std::get_if<config::KubeconfigFile>(&state.kubernetes_cluster->auth_method);
        if (file && !base::is_valid_utf8(file->path)) return std::unexpected("path contains invalid UTF-8 characters");
        out.add("kubernetes_cluster", config::write_kubernetes_cluster(*state.kubernetes_cluster));
    }
    if (state.kube_api_address) out.add("kube_api_address", YamlValue::text(*state.kube_api_address));
    if (state.rke2_cloud_init_enabled)
        out.add("rke2_cloud_init_enabled", YamlValue::boolean(*state.rke2_cloud_init_enabled));
    if (state.vm_config) out.add("vm_config", config::write_vm_config(*state.vm_config));
    if (state.merge_with_existing_kubeconfig)
        out.add("merge_with_existing_kubeconfig", YamlValue::boolean(*state.merge_with_existing_kubeconfig));
    if (!state.installed_modules.empty()) {
        YamlValue::Sequence modules;
        // The set iterates in sorted order, so equal sets of modules give the same text however
        // they were filled.
        for (const auto& id : state.installed_modules) modules.push_back(YamlValue::text(id.to_string()));
        out.add("installed_modules", YamlValue::sequence(std::move(modules)));
    }
    return out;
}

}  // namespace

// The value is used directly as the index, so it has to lie between 0 and 2.
std::string to_string(RunStatus status) { return std::string(status_names[static_cast<std::size_t>(status)]); }

// Leaves saved_config unset, since the text holds no configuration; FileStore::load fills it from
// config.yaml.
std::expected<Meta, ReadError> read_meta(std::string_view text) {
    auto document = yaml::parse_yaml(text);
    if (!document) return std::unexpected(std::move(document.error()));
    const Node& root = document->root();
    const ReadForm form{};
    auto entries = yaml::record_entries(root, "struct Meta", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    Meta meta;
    // Kept as optionals outside meta, because a plain member of Meta could not show whether its
    // field was present in the file.
    std::optional<RunStatus> status;
    std::optional<base::SystemTime> modified_at;
    auto read = yaml::read_fields(*entries, {"status", "modified_at", "data", "completed_steps_hashes"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      if (key == "status") return fields::into(status, value, form, read_status);
                                      if (key == "modified_at")
                                          return fields::into(modified_at, value, form, read_instant);
                                      if (key == "data") {
                                          auto state = read_state(value, form);
                                          if (!state) return std::unexpected(std::move(state.error()));
                                          meta.data = std::move(*state);
                                          return {};
                                      }
                                      // Handles completed_steps_hashes, the remaining listed key.
                                      // Neither it nor data is checked for after the loop, so a
                                      // file without them loads with the defaults of Meta.
                                      auto hashes = read_step_hashes(value, form);
                                      if (!hashes) return std::unexpected(std::move(hashes.error()));
                                      meta.completed_steps_hashes = std::move(*hashes);
                                      return {};
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    // A file that lacks both required fields reports status, as it is checked first. The error
    // refers to the root, there being no node for an absent field.
    if (!status) return std::unexpected(yaml::missing_field("status", root));
    if (!modified_at) return std::unexpected(yaml::missing_field("modified_at", root));
    meta.status = *status;
    meta.modified_at = *modified_at;
    return meta;
}

// A state that cannot be written and a failed emission carry the same message, with the actual
// reason as the cause beneath it.
base::Result<std::string> serialize_meta(const Meta& meta) {
    constexpr const char* failed = "Failed to serialize meta.yaml";
    auto data = write_state(meta.data);
    if (!data) return std::unexpected(base::Error(std::move(data.error())).context(failed));
    // Keys appear in the file in the order they are added, with status on the first line.
    YamlValue document;
    document.add("status", YamlValue::text(to_string(meta.status)));
    document.add("modified_at", YamlValue::text(base::format_rfc3339(meta.modified_at)));
    // Added even when empty, unlike the hashes below, so the file of a fresh run still has the
    // line `data: {}`.
    document.add("data", std::move(*data));
    if (!meta.completed_steps_hashes.empty()) {
        YamlValue hashes = YamlValue::mapping();
        for (const auto& [id, fingerprint] : meta.completed_steps_hashes) hashes.add(id, YamlValue::text(fingerprint));
        document.add("completed_steps_hashes", std::move(hashes));
    }
    auto text = yaml::emit_yaml(document);
    if (!text) return std::unexpected(base::Error(std::move(text.error())).context(failed));
    return std::move(*text);
}

// Creates the directory itself, so a caller need not have done so; after save, which already has,
// the folder is simply found in place.
base::Status write_meta(const std::filesystem::path& state_dir, const Meta& meta, const base::FileOperations& files) {
    if (auto created = create_state_dir(state_dir); !created) return created;
    // Serialised whole before the file is touched, so a snapshot that cannot
    // be written leaves the previous meta.yaml as it was.
    auto text = serialize_meta(meta);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto path = state_dir / "meta.yaml";
    // A failed replacement is reported under this text, which names the full path, with the
    // system's reason as its cause.
    return replace_state_file(path, *text, "Failed to write meta file '" + display_path(path) + "'", files);
}

}  // namespace installer_commons::engine::store

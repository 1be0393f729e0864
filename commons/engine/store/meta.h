#pragma once
// The run-state document meta.yaml: how the last run stands, when the
// snapshot was taken, which top-level steps completed with which input
// fingerprints, and the run data that steps hand on to later steps and later
// runs. Together with config.yaml beside it, it makes a run resumable.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/date_time.h"
#include "commons/base/error.h"
#include "commons/base/files.h"
#include "commons/base/uuid.h"
#include "commons/config/config.h"
#include "commons/engine/store/run_records.h"
#include "commons/platform/yaml/read_error.h"

namespace installer_commons::engine::store {

// Written and read as exactly these names.
enum class RunStatus { in_progress, completed, failed };
std::string to_string(RunStatus status);

// Executor id of a completed top-level step ("vm", "k8s", "kubeconfig",
// "bundle") to the fingerprint of its inputs. Ordered, so that two writes of
// the same run state give the same text.
using StepHashes = std::map<std::string, std::string>;

// The run data. A default-made State is a new one: every optional member
// absent, no installed modules.
struct State {
    // While present, VM provisioning does not apply.
    std::optional<std::vector<ProvisionedVM>> vms;
    std::optional<ClusterCredentials> credentials;
    std::optional<PreflightResults> preflight;
    // While present, Kubernetes provisioning does not apply.
    std::optional<config::KubernetesCluster> kubernetes_cluster;
    std::optional<std::string> kube_api_address;
    std::optional<bool> rke2_cloud_init_enabled;
    std::optional<config::VMConfig> vm_config;
    // Absent counts as true.
    std::optional<bool> merge_with_existing_kubeconfig;
    std::set<base::Uuid> installed_modules;
    friend bool operator==(const State&, const State&) = default;
};

struct Meta {
    RunStatus status = RunStatus::in_progress;
    base::SystemTime modified_at{};
    State data;
    StepHashes completed_steps_hashes;
    // Held in memory only: the configuration the snapshot was taken with. It
    // is kept in config.yaml, never as a key of meta.yaml.
    std::optional<config::Config> saved_config;
    friend bool operator==(const Meta&, const Meta&) = default;
};

// Reads the text of meta.yaml. `status` and `modified_at` are required;
// `data` defaults to a new State and `completed_steps_hashes` to an empty
// map; unknown keys are skipped at every level. `saved_config` comes out
// absent. The error is the document reader's, with the key path and position.
std::expected<Meta, platform::yaml::ReadError> read_meta(std::string_view text);

// The YAML text of the document (keys in declared order, absent members left
// out, `data: {}` for a new State, no `completed_steps_hashes` key for an
// empty map), or "Failed to serialize meta.yaml" over the reason.
base::Result<std::string> serialize_meta(const Meta& meta);

// Creates the state directory when missing ("Failed to create state
// directory '{}'"), serialises the snapshot ("Failed to serialize
// meta.yaml"), then replaces meta.yaml in it ("Failed to write meta file
// '{}'"). The file is replaced atomically and owner-only: a write cut short
// leaves the previous meta.yaml whole.
base::Status write_meta(const std::filesystem::path& state_dir, const Meta& meta,
                        const base::FileOperations& files = base::real_file_operations());

}  // namespace installer_commons::engine::store

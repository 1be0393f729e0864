#pragma once
// The state store over plain files in the state directory: meta.yaml (the
// run state), config.yaml (the configuration of the current run) and
// deployment-id. Every file is replaced atomically and owner-only, so a save
// cut short by a crash or a full disk leaves the previous files whole.

#include <filesystem>
#include <optional>
#include <string>

#include "commons/base/clock.h"
#include "commons/base/environment.h"
#include "commons/base/files.h"
#include "commons/engine/store/state_store.h"

namespace installer_commons::engine::store {

class FileStore final : public StateStore {
public:
    // `state_dir` is taken after absolutize_path over `environment`, which
    // also gives a stored configuration its passwords. The clock stamps
    // `modified_at`. Every file is written through `files`.
    explicit FileStore(std::string_view state_dir, base::Environment environment = {},
                       base::Clock& clock = base::real_clock(),
                       const base::FileOperations& files = base::real_file_operations());

    const std::filesystem::path& state_dir() const { return state_dir_; }

    // FileStore { state_dir: "/home/operator/.vantor-installer" }
    std::string debug() const override;

    base::Status save(const RunView& run) override;
    base::Result<std::optional<Meta>> load() override;
    // Never fails: a failing existence test counts as false.
    base::Result<bool> exists() override;
    base::Status clear() override;
    base::Status mark_completed(const RunView& run) override;
    base::Status mark_failed(const RunView& run) override;
    base::Result<std::string> deployment_id() override;

private:
    Meta snapshot(const RunView& run, RunStatus status) const;
    base::Status mark(const RunView& run, RunStatus status);
    std::filesystem::path file(const char* name) const { return state_dir_ / name; }

    std::filesystem::path state_dir_;
    base::Environment environment_;
    base::Clock* clock_;
    const base::FileOperations* files_;
};

}  // namespace installer_commons::engine::store

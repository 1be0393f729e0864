/*
 * Keeps a run's progress on disk as separate files in one directory, and turns the caller's
 * in-memory view of the run into those files and back. A save writes the configuration and then a
 * snapshot marked in progress; marking rewrites just the snapshot, and only where one exists
 * already. Loading treats a missing snapshot as no run, but an unreadable one as an error. The
 * object keeps no file content between calls, so a call works from what the disk holds at that
 * moment.
 */
#include "commons/engine/store/file_store.h"

#include <errno.h>
#include <unistd.h>

#include <system_error>

#include "commons/base/debug_format.h"
#include "commons/base/os_error.h"
#include "commons/base/uuid.h"
#include "commons/config/unicode_text.h"
#include "commons/engine/store/state_dir.h"
#include "commons/engine/store/state_files.h"

namespace installer_commons::engine::store {
namespace {

constexpr const char* meta_file = "meta.yaml";
constexpr const char* config_file = "config.yaml";
constexpr const char* deployment_id_file = "deployment-id";

std::string quoted(const std::filesystem::path& path) { return "'" + display_path(path) + "'"; }

}  // namespace

FileStore::FileStore(std::string_view state_dir, base::Environment environment, base::Clock& clock,
                     const base::FileOperations& files)
    : state_dir_(absolutize_path(state_dir, environment)),
      environment_(std::move(environment)),
      clock_(&clock),
      files_(&files) {}

std::string FileStore::debug() const {
    return "FileStore { state_dir: " + base::debug_quote(state_dir_.native()) + " }";
}

// The time comes from the injected clock at the call. The configuration is copied into
// saved_config, yet serialize_meta does not write that field: it reaches the disk only through
// save.
Meta FileStore::snapshot(const RunView& run, RunStatus status) const {
    Meta meta;
    meta.status = status;
    meta.modified_at = clock_->now();
    meta.data = run.state;
    meta.completed_steps_hashes = run.completed_steps_hashes;
    meta.saved_config = run.config;
    return meta;
}

base::Status FileStore::save(const RunView& run) {
    if (auto created = create_state_dir(state_dir_); !created) return created;
    // Serialised before either file is replaced, so a configuration that has no YAML form stops
    // the save with both files as they were.
    auto text = run.config.serialize_yaml();
    if (!text) return std::unexpected(std::move(text.error()));
    // config.yaml goes first: a meta.yaml is never newer than the
    // configuration it was taken with.
    const auto config_path = file(config_file);
    if (auto written =
            replace_state_file(config_path, *text, "Failed to write config file " + quoted(config_path), *files_);
        !written)
        return written;
    return write_meta(state_dir_, snapshot(run, RunStatus::in_progress), *files_);
}

base::Result<std::optional<Meta>> FileStore::load() {
    const auto meta_path = file(meta_file);
    auto text = read_state_file(meta_path);
    if (!text) {
        // An absent file is the normal state before the first save, so it gives an empty optional
        // and not an error.
        if (text.error().missing()) return std::optional<Meta>();
        return base::fail("Failed to read meta file " + quoted(meta_path) + ": " + text.error().text());
    }
    auto meta = read_meta(*text);
    if (!meta)
        return std::unexpected(
            base::Error(meta.error().text()).context("Failed to parse meta file " + quoted(meta_path)));

    const auto config_path = file(config_file);
    std::error_code error;
    // A failing existence test is treated like a missing file: the run state comes back with
    // saved_config unset.
    if (!std::filesystem::exists(config_path, error) || error) return std::optional<Meta>(std::move(*meta));
    auto config_text = read_state_file(config_path);
    if (!config_text)
        return std::unexpected(
            base::Error(config_text.error().text()).context("Failed to read config file " + quoted(config_path)));
    // A configuration that no longer reads (written by another version, edited
    // by hand) means the run starts from the default configuration; the run
    // state itself is still good.
    if (auto config = config::Config::deserialize_yaml(*config_text, environment_))
        meta->saved_config = std::move(*config);
    return std::optional<Meta>(std::move(*meta));
}

base::Result<bool> FileStore::exists() {
    std::error_code error;
    bool found = std::filesystem::exists(file(meta_file), error);
    return found && !error;
}

base::Status FileStore::clear() {
    const auto meta_path = file(meta_file);
    // ENOENT counts as success, so clearing twice or before a first save works. meta.yaml goes
    // before the kubeconfigs, so a failure further on cannot leave a run state whose kubeconfigs
    // are partly gone.
    if (::unlink(meta_path.c_str()) != 0 && errno != ENOENT)
        return base::fail("Failed to remove " + quoted(meta_path) + ": " + base::os_error_text(errno));
    // Only the state referred to them; without it they are litter holding
    // cluster credentials.
    std::error_code listing;
    // With the error_code argument, a directory that cannot be opened gives an empty loop, so
    // clearing a state directory that was never made succeeds.
    for (const auto& entry : std::filesystem::directory_iterator(state_dir_, listing)) {
        if (!is_kept_kubeconfig(entry.path(), state_dir_)) continue;
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT)
            return base::fail("Failed to remove " + quoted(entry.path()) + ": " + base::os_error_text(errno));
    }
    return {};
}

base::Status FileStore::mark(const RunView& run, RunStatus status) {
    auto found = exists();
    if (!found) return std::unexpected(std::move(found.error()));
    // Without a meta.yaml there is nothing to mark: a run that was never saved, or was cleared, is
    // not brought back by its final status.
    if (!*found) return {};
    return write_meta(state_dir_, snapshot(run, status), *files_);
}

base::Status FileStore::mark_completed(const RunView& run) { return mark(run, RunStatus::completed); }

base::Status FileStore::mark_failed(const RunView& run) { return mark(run, RunStatus::failed); }

base::Result<std::string> FileStore::deployment_id() {
    const auto path = file(deployment_id_file);
    auto text = read_state_file(path);
    if (text) {
        auto id = config::trim_white_space(*text);
        if (!id.empty()) return std::string(id);
    } else if (!text.error().missing()) {
        // Stops on any other read failure, since going on would replace an id that may still be
        // good.
        return base::fail("Failed to read deployment id file " + quoted(path) + ": " + text.error().text());
    }
    std::string id = base::Uuid::new_v4().to_string();
    if (auto created = create_state_dir(state_dir_); !created) return std::unexpected(std::move(created.error()));
    // The id is returned only after it is on disk; a failed write gives an error, not an id that
    // the next call would replace.
    if (auto written = replace_state_file(path, id, "Failed to write deployment id file " + quoted(path), *files_);
        !written)
        return std::unexpected(std::move(written.error()));
    return id;
}

}  // namespace installer_commons::engine::store

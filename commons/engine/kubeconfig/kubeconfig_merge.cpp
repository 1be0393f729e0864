/*
 * Adds a fetched cluster to the operator's kubeconfig, or reuses a context there that already has
 * the same server and credentials. The storing function locks beside the file, reads what is there
 * and compares contexts by a fingerprint of their content, not of their names. A new entry gets a
 * free name, is merged and serialised, and must parse again before it replaces the file. Both
 * branches end by reading the file from disk and resolving the chosen context to a server. The
 * lock has to span the read and the write, or two merges could drop each other's entries.
 */
#include "commons/engine/kubeconfig/kubeconfig_merge.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "commons/base/debug_format.h"
#include "commons/base/file_lock.h"
#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/base/utf8.h"
#include "commons/engine/core/fingerprint.h"

namespace installer_commons::engine::kubeconfig {
namespace {

namespace kube = platform::kube;

// The presence mark keeps an unset flag apart from a false one: unset feeds the mark alone, false
// feeds the mark and a 0.
void feed_flag(FingerprintHasher& hasher, const std::optional<bool>& flag) {
    hasher.write_presence(flag.has_value());
    if (flag) hasher.write_u8(*flag ? 1 : 0);
}

void feed_secret(FingerprintHasher& hasher, const std::optional<base::SecretText>& secret) {
    hasher.write_presence(secret.has_value());
    if (secret) hasher.write_text(secret->expose());
}

// The count comes first so that neighbouring lists cannot run together: without it, {"a", "b"}
// followed by an empty list would feed the same items as {"a"} followed by {"b"}.
void feed_list(FingerprintHasher& hasher, const std::vector<std::string>& list) {
    hasher.write_u64(list.size());
    for (const auto& item : list) hasher.write_text(item);
}

void feed_optional_list(FingerprintHasher& hasher, const std::optional<std::vector<std::string>>& list) {
    hasher.write_presence(list.has_value());
    if (list) feed_list(hasher, *list);
}

// std::map orders keys byte-wise, a prefix first.
void feed_map(FingerprintHasher& hasher, const std::map<std::string, std::string>& map) {
    hasher.write_u64(map.size());
    for (const auto& [key, value] : map) {
        hasher.write_text(key);
        hasher.write_text(value);
    }
}

// Feeds the details in one fixed order, each optional part behind its presence mark, so the same
// text as token_file and as client_certificate gives different input. A field left out here would
// let two users that differ in it count as identical, and the fetched one would not be stored.
void feed_user(FingerprintHasher& hasher, const kube::UserDetails& user) {
    hasher.write_optional_text(user.username);
    feed_secret(hasher, user.password);
    feed_secret(hasher, user.token);
    hasher.write_optional_text(user.token_file);
    hasher.write_optional_text(user.client_certificate);
    hasher.write_optional_text(user.client_certificate_data);
    hasher.write_optional_text(user.client_key);
    feed_secret(hasher, user.client_key_data);
    hasher.write_optional_text(user.as);
    feed_optional_list(hasher, user.as_groups);
    hasher.write_presence(user.auth_provider.has_value());
    if (user.auth_provider) {
        hasher.write_text(user.auth_provider->name);
        feed_map(hasher, user.auth_provider->config);
    }
    hasher.write_presence(user.exec.has_value());
    if (user.exec) {
        const kube::ExecCredential& exec = *user.exec;
        hasher.write_optional_text(exec.api_version);
        hasher.write_optional_text(exec.command);
        feed_optional_list(hasher, exec.args);
        hasher.write_presence(exec.env.has_value());
        if (exec.env) {
            // The number of maps is fed before them and each map feeds its own size, so moving a
            // variable from one entry to the next changes the fingerprint.
            hasher.write_u64(exec.env->size());
            for (const auto& entry : *exec.env) feed_map(hasher, entry);
        }
        hasher.write_presence(exec.interactive_mode.has_value());
        if (exec.interactive_mode) hasher.write_u8(static_cast<std::uint8_t>(*exec.interactive_mode));
        hasher.write_u8(exec.provide_cluster_info ? 1 : 0);
    }
}

// A .kube folder we create holds credentials, so it is owner-only.
base::Status create_private_folders(const std::filesystem::path& folder) {
    // The recursion climbs to the nearest folder that exists and creates downwards from there. For
    // a relative path such as "a/b" it ends at the empty parent of "a".
    if (folder.empty()) return {};
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return {};
    if (auto parent = create_private_folders(folder.parent_path()); !parent) return parent;
    // EEXIST is no failure, as another installer may have made the folder since the check above.
    // Mode 0700 goes to folders made here; one that already exists keeps its own.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return base::fail(fmt::format("Failed to create folder '{}': {}", folder.string(),
                                      std::error_code(errno, std::generic_category()).message()));
    return {};
}

// Text that is not UTF-8 is refused before the YAML parser sees it. A failed read passes through
// with its own error.
base::Result<std::string> read_operator_file(const std::filesystem::path& path) {
    auto text = kube::read_limited_file(path, kube::max_kubeconfig_bytes, "kubeconfig");
    if (text && !base::is_valid_utf8(*text))
        return base::fail(fmt::format("kubeconfig '{}' is not valid UTF-8 text", path.string()));
    return text;
}

// A credential the merge adds to the operator's file.
bool holds_credential(const kube::Kubeconfig& added) {
    // Looks for an inline key, token or password; a user that merely names a token_file or
    // client_key path does not make this true.
    for (const auto& user : added.users) {
        if (!user.details) continue;
        const auto& details = *user.details;
        if (details.client_key_data || details.token || details.password) return true;
    }
    return false;
}

// Replaces the operator's file atomically. An existing file keeps its mode,
// unless others may read it and it now gains a credential: then it becomes
// owner-only, and the operator is told why.
base::Status write_operator_file(const std::filesystem::path& target, std::string_view text, bool adds_credential) {
    // The old mode must be read before the write, because the atomic replacement puts a new file
    // in place of the old one.
    struct stat before {};
    bool existed = ::stat(target.c_str(), &before) == 0;
    if (auto written = base::write_file_atomically(target, text); !written) return written;
    if (!existed) return {};
    // The mask drops the file type bits and keeps the permissions. For 0644, 0644 & 077 is 044, so
    // a new credential leads to the warning and the old mode is not put back; for 0600 it is 0 and
    // the chmod below restores the mode.
    mode_t mode = before.st_mode & 07777;
    if (adds_credential && (mode & 077) != 0) {
        base::log::warn(fetch_log_target,
                        "Kubeconfig {} was readable by other users (mode {:04o}); it now holds the new cluster's "
                        "credentials, so it is made owner-only (0600)",
                        base::debug_quote(target.string()), mode);
        return {};
    }
    if (::chmod(target.c_str(), mode) != 0)
        return base::fail(fmt::format("Failed to keep the mode of '{}'", target.string()));
    return {};
}

// Merges of one file are serialised across installers and threads; a merge
// holds the lock for a read and a write of a file of a few megabytes at most.
// The lock file is not kubectl's own "config.lock", which kubectl creates
// exclusively and would find taken for good. It lies beside the file, so
// installers with state folders of their own still exclude each other, and
// goes with the merge that made it: the operator's folder keeps nothing of
// ours but the kubeconfig.
constexpr auto merge_lock_wait_limit = std::chrono::seconds(30);

// The suffix extends the file name and adds no path part: "config" gives "config.installer-lock"
// in the same folder, which therefore has to exist already. The caller must keep the returned
// object for as long as it needs the lock.
base::Result<base::FileLock> lock_for_merge(const std::filesystem::path& target) {
    std::filesystem::path lock_file = target;
    lock_file += ".installer-lock";
    return base::FileLock::acquire(lock_file, merge_lock_wait_limit, base::FileLock::LockFile::removed);
}

// What is about to replace the operator's file must read back, and its
// context must reach a server; otherwise the old file stays. A file that
// reads back but leads nowhere fails as its read-back would.
std::expected<void, KubeconfigSetupError> check_reads_back(std::string_view text, const std::string& context,
                                                           const std::filesystem::path& target) {
    // Parsing the finished text, rather than looking at the document in memory, also catches a
    // fault that arises in serialising.
    auto parsed = kube::parse_kubeconfig(text);
    if (!parsed) {
        return std::unexpected(KubeconfigSetupError::kubeconfig(
            std::move(parsed.error())
                .context(fmt::format("The merged kubeconfig would not read back; {} is left as it was",
                                     base::debug_quote(target.string())))));
    }
    // The cluster error is passed on unchanged, so the note that the old file stays goes to the
    // log instead.
    if (auto cluster = resolve_context_server(*parsed, context, target); !cluster) {
        base::log::warn(fetch_log_target, "The merged kubeconfig would reach no server; {} is left as it was",
                        base::debug_quote(target.string()));
        return std::unexpected(KubeconfigSetupError::cluster(std::move(cluster.error())));
    }
    return {};
}

}  // namespace

// Gives the fixed text of the kind and leaves out any carried cause; the cluster kind alone hands
// over to the error it holds, so that kind requires cluster_ to be set.
std::string KubeconfigSetupError::display() const {
    switch (kind_) {
        case Kind::io_error: return "I/O error";
        case Kind::yaml: return "Kubeconfig YAML parse/serialize error";
        case Kind::kubeconfig: return "Kubeconfig error";
        case Kind::missing_current_context: return "No current context found in fetched kubeconfig";
        case Kind::cluster: return cluster_->display();
    }
    return "";
}

// Unlike display(), this includes the whole chain of the cause, quoted. A kind that should carry a
// cause but has none shows a quoted empty text.
std::string KubeconfigSetupError::debug() const {
    auto carried = [&] { return base::debug_quote(cause_ ? cause_->chained_text() : std::string()); };
    switch (kind_) {
        case Kind::io_error: return fmt::format("IoError({})", carried());
        case Kind::yaml: return fmt::format("Yaml({})", carried());
        case Kind::kubeconfig: return fmt::format("Kubeconfig({})", carried());
        case Kind::missing_current_context: return "MissingCurrentContext";
        case Kind::cluster: return fmt::format("Cluster({})", cluster_->debug());
    }
    return "";
}

// A cluster error converts itself and gains no extra layer. Otherwise the display text goes on top
// of the cause, which stays below it in the chain, or stands alone when there is no cause.
base::Error KubeconfigSetupError::to_error() const {
    if (cluster_) return cluster_->to_error();
    if (cause_) return cause_->context(display());
    return base::Error(display());
}

// Looks for a file that exists and creates nothing. KUBECONFIG_PATH goes first; when it is unset,
// empty or names nothing that exists, the home folder's .kube/config is tried. The error_code form
// of exists makes a path that cannot be examined count as absent instead of throwing.
std::optional<std::filesystem::path> target_kubeconfig_path(const base::Environment& environment) {
    std::error_code error;
    if (auto named = environment.variable("KUBECONFIG_PATH"); named && !named->empty()) {
        std::filesystem::path path(*named);
        if (std::filesystem::exists(path, error)) return path;
    }
    if (auto home = base::home_dir(environment)) {
        std::filesystem::path path = std::filesystem::path(*home) / ".kube" / "config";
        if (std::filesystem::exists(path, error)) return path;
    }
    return std::nullopt;
}

// Fingerprints what a context leads to: its cluster's connection settings and its user's details.
// Entry names stay out, so "default" in one file matches "prod" in another when their content
// agrees. The result is empty when the context, its cluster or the details of either are missing.
std::optional<std::string> context_identity(const kube::Kubeconfig& config, std::string_view context_name) {
    const kube::NamedContext* context = config.find_context(context_name);
    if (!context || !context->details) return std::nullopt;
    const kube::NamedCluster* cluster = config.find_cluster(context->details->cluster);
    if (!cluster || !cluster->details) return std::nullopt;
    const kube::NamedUser* user = context->details->user ? config.find_user(*context->details->user) : nullptr;
    const kube::ClusterDetails& server = *cluster->details;
    FingerprintHasher hasher;
    hasher.write_optional_text(server.server);
    hasher.write_optional_text(server.certificate_authority);
    hasher.write_optional_text(server.certificate_authority_data);
    hasher.write_optional_text(server.proxy_url);
    hasher.write_optional_text(server.tls_server_name);
    feed_flag(hasher, server.insecure_skip_tls_verify);
    // A context without a user, a user name that is not found and a user without details all count
    // as no user.
    bool with_user = user && user->details;
    hasher.write_presence(with_user);
    if (with_user) feed_user(hasher, *user->details);
    return std::move(hasher).finish();
}

std::optional<std::string> find_identical_context(const kube::Kubeconfig& existing, const kube::Kubeconfig& fetched,
                                                  std::string_view fetched_context) {
    auto wanted = context_identity(fetched, fetched_context);
    if (!wanted) return std::nullopt;
    // The first match in file order wins. As wanted is set by now, a broken context in the
    // operator's file, whose identity is empty, cannot match.
    for (const auto& context : existing.contexts) {
        if (context_identity(existing, context.name) == wanted) return context.name;
    }
    return std::nullopt;
}

// Contexts, clusters and users share one set of taken names, because the rename can give all three
// the same name. With base "prod", a context "prod" and a user "prod-1", the result is "prod-2".
std::string unique_context_name(const std::string& base, const kube::Kubeconfig* existing) {
    if (!existing) return base;
    std::set<std::string> taken;
    for (const auto& entry : existing->contexts) taken.insert(entry.name);
    for (const auto& entry : existing->clusters) taken.insert(entry.name);
    for (const auto& entry : existing->users) taken.insert(entry.name);
    if (!taken.contains(base)) return base;
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = fmt::format("{}-{}", base, n);
        if (!taken.contains(candidate)) return candidate;
    }
}

// Entries and the references to them change together, or the context would no longer find its
// cluster and user. Names other than from are kept: going from "default" to "prod", a user "admin"
// and the reference to it both stay "admin".
void rename_kubeconfig_entries(kube::Kubeconfig& config, std::string_view from, const std::string& to) {
    if (from == to) return;
    if (config.current_context == from) config.current_context = to;
    for (auto& cluster : config.clusters)
        if (cluster.name == from) cluster.name = to;
    for (auto& context : config.contexts) {
        if (context.name == from) context.name = to;
        if (!context.details) continue;
        if (context.details->cluster == from) context.details->cluster = to;
        if (context.details->user == from) context.details->user = to;
    }
    for (auto& user : config.users)
        if (user.name == from) user.name = to;
}

// Follows the context to its cluster and on to the server, and stops at the first missing link
// with a message of its own. The user is not looked up, so success says nothing about credentials.
// The result points at the file by path and context name.
std::expected<config::KubernetesCluster, cluster::ClusterError> resolve_context_server(
    const kube::Kubeconfig& config, const std::string& context_name, const std::filesystem::path& path) {
    const kube::NamedContext* context = config.find_context(context_name);
    if (!context)
        return std::unexpected(cluster::ClusterError::invalid_kubeconfig(
            fmt::format("context '{}' not found", base::sanitize_for_message(context_name))));
    if (!context->details)
        return std::unexpected(cluster::ClusterError::invalid_kubeconfig(
            fmt::format("context '{}' has no context details", base::sanitize_for_message(context_name))));
    const std::string& cluster_name = context->details->cluster;
    const kube::NamedCluster* cluster = config.find_cluster(cluster_name);
    if (!cluster)
        return std::unexpected(cluster::ClusterError::invalid_kubeconfig(
            fmt::format("cluster '{}' not found", base::sanitize_for_message(cluster_name))));
    if (!cluster->details)
        return std::unexpected(cluster::ClusterError::invalid_kubeconfig(
            fmt::format("cluster '{}' has no cluster details", base::sanitize_for_message(cluster_name))));
    if (!cluster->details->server)
        return std::unexpected(cluster::ClusterError::invalid_kubeconfig(
            fmt::format("cluster '{}' has no server URL", base::sanitize_for_message(cluster_name))));
    return config::KubernetesCluster{context_name, *cluster->details->server,
                                     config::KubeconfigFile{path.string(), context_name}};
}

void rewrite_local_server(kube::Kubeconfig& config, std::string_view hostname) {
    // An IPv6 address needs brackets inside a URL.
    std::string host(hostname);
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    for (auto& cluster : config.clusters) {
        if (!cluster.details || !cluster.details->server) continue;
        std::string& server = *cluster.details->server;
        // A match replaces the whole URL, scheme and path included; other servers are left alone.
        if (server.find("127.0.0.1:6443") != std::string::npos || server.find("localhost:6443") != std::string::npos)
            server = fmt::format("https://{}:6443", host);
    }
}

// The desired name is a wish: the returned cluster carries the context name finally used, which
// may have a number added or be that of a reused context. The fetched config is taken by value
// because it is renamed and then moved into the merge.
std::expected<config::KubernetesCluster, KubeconfigSetupError> store_in_operator_kubeconfig(
    kube::Kubeconfig fetched, const std::string& fetched_context, const std::string& desired_name,
    const std::optional<std::filesystem::path>& candidate, const base::Environment& environment) {
    std::filesystem::path target;
    if (candidate) {
        target = *candidate;
    } else if (auto home = base::home_dir(environment)) {
        target = std::filesystem::path(*home) / ".kube" / "config";
    } else {
        // Writing "~/.kube/config" under the working folder would hide the
        // credentials where nobody looks for them.
        return std::unexpected(KubeconfigSetupError::io_error(
            base::Error("Cannot find the home folder to store the kubeconfig in; set HOME or KUBECONFIG_PATH")));
    }
    if (candidate) base::log::info(fetch_log_target, "Merging with existing kubeconfig at: {}", target.string());
    // A folder is no kubeconfig; it is refused before a lock file lands
    // beside it.
    std::error_code not_a_folder;
    if (std::filesystem::is_directory(target, not_a_folder)) {
        // Reading the folder should fail and so supply the error; the text below serves if the
        // read succeeds after all.
        auto refused = read_operator_file(target);
        return std::unexpected(KubeconfigSetupError::io_error(
            refused ? base::Error(fmt::format("'{}' is a folder", target.string())) : std::move(refused.error())));
    }
    // The lock lives beside the file, so the folder comes first.
    if (auto created = create_private_folders(target.parent_path()); !created)
        return std::unexpected(KubeconfigSetupError::io_error(std::move(created.error())));
    // The lock stays in scope until the function returns, so it covers the final read-back as
    // well.
    auto lock = lock_for_merge(target);
    if (!lock) return std::unexpected(KubeconfigSetupError::io_error(std::move(lock.error())));

    // Another installer may have created the file since the candidate was
    // chosen; what is there now is merged, never overwritten.
    std::error_code missing;
    std::optional<kube::Kubeconfig> existing;
    if (candidate || std::filesystem::exists(target, missing)) {
        if (!candidate) base::log::info(fetch_log_target, "Merging with existing kubeconfig at: {}", target.string());
        auto text = read_operator_file(target);
        if (!text) return std::unexpected(KubeconfigSetupError::io_error(std::move(text.error())));
        auto parsed = kube::parse_kubeconfig(*text);
        if (!parsed) return std::unexpected(KubeconfigSetupError::yaml(std::move(parsed.error())));
        existing = std::move(*parsed);
    }

    std::string chosen;
    std::optional<std::string> identical;
    // This must come before the rename below, while the fetched context can still be found under
    // fetched_context.
    if (existing) identical = find_identical_context(*existing, fetched, fetched_context);
    if (identical) {
        base::log::info(fetch_log_target,
                        "Existing kubeconfig already contains identical credentials; reusing context '{}' instead of "
                        "creating a duplicate",
                        base::sanitize_for_message(*identical));
        chosen = *identical;
    } else {
        chosen = unique_context_name(desired_name, existing ? &*existing : nullptr);
        base::log::info(fetch_log_target, "Using kubeconfig context name: {}", base::sanitize_for_message(chosen));
        rename_kubeconfig_entries(fetched, fetched_context, chosen);
        // Asked before fetched is moved away, and of fetched alone: credentials the operator's
        // file already held do not count as gained.
        const bool adds_credential = holds_credential(fetched);
        kube::Kubeconfig document;
        if (existing) {
            auto merged = kube::merge_kubeconfigs(std::move(*existing), std::move(fetched));
            if (!merged) return std::unexpected(KubeconfigSetupError::kubeconfig(std::move(merged.error())));
            document = std::move(*merged);
        } else {
            document = std::move(fetched);
        }
        auto text = kube::kubeconfig_to_yaml(document);
        if (!text) return std::unexpected(KubeconfigSetupError::yaml(std::move(text.error())));
        if (auto readable = check_reads_back(*text, chosen, target); !readable) {
            // The text holds the merged credentials in plain form, so its buffer is overwritten on
            // this path as well as after the write.
            std::fill(text->begin(), text->end(), '\0');
            return std::unexpected(std::move(readable.error()));
        }
        // A symbolic link stays a link: the file it points at is replaced.
        std::error_code error;
        // weakly_canonical accepts a path whose last part does not exist yet, as with a first
        // kubeconfig. If it fails, the write goes to target as given.
        std::filesystem::path real = std::filesystem::weakly_canonical(target, error);
        auto written = write_operator_file(error ? target : real, *text, adds_credential);
        std::fill(text->begin(), text->end(), '\0');
        if (!written) return std::unexpected(KubeconfigSetupError::io_error(std::move(written.error())));
        base::log::info(fetch_log_target, "✓ Kubernetes configuration saved to: {}",
                        base::debug_quote(target.string()));
    }

    // The result comes from the file on disk, for a reused context as for a new one, so what the
    // caller gets is what a later reader of that file will find.
    auto read_back = kube::read_kubeconfig_file(target);
    if (!read_back) return std::unexpected(KubeconfigSetupError::kubeconfig(std::move(read_back.error())));
    auto cluster = resolve_context_server(*read_back, chosen, target);
    if (!cluster) return std::unexpected(KubeconfigSetupError::cluster(std::move(cluster.error())));
    return std::move(*cluster);
}

}  // namespace installer_commons::engine::kubeconfig

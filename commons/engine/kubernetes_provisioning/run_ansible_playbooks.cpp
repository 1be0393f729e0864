/*
 * Installs the cluster by running ansible-playbook through the WSL runner. The execute method
 * first ends a playbook recorded by an earlier run, then obtains the join token, the agent socket
 * and the known-hosts path, and writes an inventory and the playbook into a folder made for this
 * run. The helpers before it check hosts, users and paths and compose the inventory and the extra
 * variables, so bad input stops the step before Ansible starts. The registry password and the join
 * token travel as environment variables, not in the inventory or on the command line.
 */
#include "commons/engine/kubernetes_provisioning/run_ansible_playbooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/process.h"
#include "commons/base/recorded_child.h"
#include "commons/base/snake_case.h"
#include "commons/engine/core/context.h"
#include "commons/engine/core/fingerprint.h"
#include "commons/remote/ssh/host_key_policy.h"
#include "commons/remote/ssh/ssh_error.h"
#include "commons/remote/ssh_identity_from_config.h"
#include "commons/remote/wsl/shell_quote.h"
#include "commons/remote/wsl/wsl_ssh_agent.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

constexpr std::string_view log_target =
    "installer_commons::executors::tasks::kubernetes_provisioning::run_ansible_playbooks";
// Both the displayed name and the step id come from this text, the id through snake_case, so
// rewording it changes the id as well.
constexpr std::string_view executor_name = "Provision Kubernetes cluster (RKE2)";
constexpr std::string_view cluster_token_file = "rke2-token";
// Long enough that guessing is hopeless; letters and digits only, so the
// token needs no quoting anywhere it is written.
constexpr std::size_t cluster_token_length = 48;
// A token file far larger than any token is not ours.
constexpr std::size_t max_token_file_size = 4096;
constexpr std::size_t max_host_name_length = 253;
constexpr std::size_t max_user_name_length = 64;
// Names the running playbook in the work folder, for the next installer
// process should this one be killed.
constexpr std::string_view playbook_record_file = "ansible-playbook.pid";

// Written out instead of using std::isalnum, whose answer depends on the locale and which must not
// be given a negative char.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Names and IPv4 or IPv6 addresses: letters, digits, ".", "-", ":" (and "_",
// which some internal DNS zones use). Nothing an inventory line or ssh would
// read as a separator, a quote or a variable.
bool valid_host(std::string_view host) {
    // A leading "-" is refused although the character is allowed later on, because a program given
    // such a host as an argument could take it for an option. So "node-1" passes and "-node1" does
    // not.
    if (host.empty() || host.size() > max_host_name_length || host.front() == '-') return false;
    return std::ranges::all_of(
        host, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == ':' || c == '_'; });
}

// Same rules as for hosts, but without ":". Since spaces and "=" are refused too, a user name
// cannot add a second setting to its inventory line.
bool valid_user(std::string_view user) {
    if (user.empty() || user.size() > max_user_name_length || user.front() == '-') return false;
    return std::ranges::all_of(user, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

// A path that stands inside quotes on the inventory's ssh option line.
bool valid_quoted_path(std::string_view path) {
    if (path.empty()) return false;
    // The cast matters where char is signed: a byte of a UTF-8 letter such as 0xC3 would be
    // negative, compare below 0x20 and be refused as a control character. Spaces are allowed, as
    // the quotes around the path take care of them.
    return std::ranges::none_of(path, [](char c) {
        return c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Appends one line per node, stopping at the first node with an unusable value. By then the text
// may already hold lines for earlier nodes, so a caller must drop it on failure, as
// write_inventory does. An empty list adds nothing and succeeds, leaving the group header alone.
base::Status append_hosts(std::string& text, std::string_view prefix,
                          const std::vector<store::NodeCredentials>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& node = nodes[i];
        // Numbering starts at 1: the second control plane node becomes "master-2". The same name
        // appears in the error messages, which tells the operator which entry to correct.
        auto name = fmt::format("{}-{}", prefix, i + 1);
        if (!valid_host(node.hostname)) {
            return base::fail(fmt::format("the address of {} is not a host name or IP address: {}", name,
                                          base::debug_quote(node.hostname)));
        }
        if (!valid_user(node.ssh_user)) {
            return base::fail(
                fmt::format("the SSH user of {} is not a valid user name: {}", name, base::debug_quote(node.ssh_user)));
        }
        if (node.ssh_port == 0) return base::fail(fmt::format("the SSH port of {} is 0", name));
        text += fmt::format("{} ansible_host={} ansible_port={} ansible_user={}\n", name, node.hostname, node.ssh_port,
                            node.ssh_user);
    }
    return {};
}

// The password is left out, so changing only the password leaves the fingerprint as it was.
void hash_harbor_credentials(FingerprintHasher& hasher, const config::HarborCredentials& harbor) {
    hasher.write_text(harbor.host);
    hasher.write_text(harbor.username);
}

// Either field is enough. With both empty the registry is used without a login, and neither the
// user name nor the password variable is passed to the playbook.
bool has_registry_login(const config::HarborCredentials& harbor) {
    return !harbor.username.empty() || !harbor.password.empty();
}

// Mode 0600 keeps a newly created log readable by its owner only. O_CLOEXEC stops this descriptor
// from leaking into unrelated child processes, and errno is read right after the failed open,
// before another call can change it.
base::Result<base::OwnedFd> create_log_file(const std::filesystem::path& path) {
    base::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(base::os_error(errno));
    return fd;
}

// Each failure of the run reads as one sentence in the step's row, "Failed
// to write playbook file: <why>", with the causes of <why> kept under it.
std::unexpected<base::Error> failed(std::string_view what, const base::Error& cause) {
    return std::unexpected(cause.restated(fmt::format("{}: {}", what, cause.message())));
}

base::Status create_work_dir(const std::filesystem::path& dir) {
    std::error_code error;
    // create_directories returns true only when it made the folder, so the permissions of an
    // existing one are left as they are. It returns false both for an existing folder and for a
    // failure; the error code checked below tells the two apart, and also catches a failed
    // permission change.
    if (std::filesystem::create_directories(dir, error)) {
        // Inventories and logs name the cluster's machines and users.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
    }
    if (error) return base::fail(error.message());
    return {};
}

}  // namespace

base::Result<std::string> write_inventory(const InventorySettings& settings,
                                          const store::ClusterCredentials& credentials) {
    // Both paths end up inside nested quotes on one line, so they are checked before any text is
    // built. An empty path is refused as well.
    if (!valid_quoted_path(settings.agent_socket)) {
        return base::fail(fmt::format("unusable agent socket path {}", base::debug_quote(settings.agent_socket)));
    }
    if (!valid_quoted_path(settings.known_hosts_file)) {
        return base::fail(
            fmt::format("unusable known-hosts file path {}", base::debug_quote(settings.known_hosts_file)));
    }
    std::string text = "[all:vars]\nansible_connection=ssh\n";
    // The value is a Python literal in single quotes, split by Ansible like a
    // shell line, then read by ssh, which takes a space in UserKnownHostsFile
    // as a list separator unless the path is in double quotes: hence the
    // escaped single quotes around it (a Windows profile folder may contain a
    // space). Host keys are the ones node validation recorded; a host seen
    // for the first time is recorded, a changed key refused.
    text += fmt::format(
        "ansible_ssh_common_args='-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=\\'\"{}\"\\' "
        "-o IdentityAgent=\"{}\"'\n",
        settings.known_hosts_file, settings.agent_socket);
    // The group names must match the ones the playbook addresses. Hosts belong to the group header
    // above them, so each header is written just before its own nodes.
    text += "\n[masters]\n";
    if (auto added = append_hosts(text, "master", credentials.control_plane_nodes); !added) {
        return std::unexpected(std::move(added.error()));
    }
    text += "\n[workers]\n";
    if (auto added = append_hosts(text, "worker", credentials.worker_nodes); !added) {
        return std::unexpected(std::move(added.error()));
    }
    return text;
}

// Returns a JSON object for --extra-vars. The password is deliberately absent, because this text
// becomes part of the command line; execute passes it through the environment instead.
std::string extra_variables(const config::HarborCredentials& harbor, std::string_view playbook_name,
                            std::optional<bool> rke2_cloud_init_enabled) {
    nlohmann::ordered_json variables;
    variables["harbor_url"] = harbor.host;
    if (has_registry_login(harbor)) variables["harbor_username"] = harbor.username;
    // The flag is inverted: with cloud-init enabled, install_rke2 is false, and with it disabled,
    // true. When the setting is unknown the variable is omitted, which leaves the choice to the
    // playbook.
    if (playbook_name == "provision-cluster" && rke2_cloud_init_enabled) {
        variables["install_rke2"] = !*rke2_cloud_init_enabled;
    }
    return variables.dump();
}

// Returns the stored token if there is one and otherwise creates and stores a new one. A repeated
// run therefore presents the same token to nodes that an interrupted run had already set up. A
// file with unexpected content is an error and is never overwritten, since replacing it would lose
// a token that may be in use.
base::Result<base::SecretText> cluster_join_token(const std::filesystem::path& state_dir) {
    auto path = state_dir / cluster_token_file;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        auto size = std::filesystem::file_size(path, error);
        if (error) return base::fail(fmt::format("Failed to read '{}': {}", path.string(), error.message()));
        // Checked before the buffer is allocated, because the buffer takes its size from the file:
        // 4096 bytes are still read, 4097 are refused.
        if (size > max_token_file_size) {
            return base::fail(fmt::format("'{}' is not a cluster join token ({} bytes)", path.string(), size));
        }
        std::ifstream in(path, std::ios::binary);
        std::string text(size, '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
            return base::fail(fmt::format("Failed to read '{}'", path.string()));
        }
        // The value below is only a view into this object, so the token must stay alive until the
        // trimmed copy is returned. Trailing line breaks are dropped, so "abc123\n" gives
        // "abc123", while a file holding just a line break ends up empty and is refused.
        auto token = base::SecretText::take(std::move(text));
        auto value = token.expose();
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
        if (value.empty() || !std::ranges::all_of(value, is_ascii_alnum)) {
            return base::fail(fmt::format("'{}' does not hold a cluster join token", path.string()));
        }
        return base::SecretText(value);
    }
    auto token = base::SecretText::take(base::random_name_part(cluster_token_length));
    // The token is handed out only after it has been stored. Otherwise a cluster could be built
    // with a token that the next run does not know.
    if (auto written = base::write_file_atomically(path, token.expose()); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return token;
}

RunAnsiblePlaybooks::RunAnsiblePlaybooks(std::string playbook_name, std::string_view playbook,
                                         remote::wsl::WslRunner runner, std::chrono::nanoseconds time_limit)
    : playbook_name_(std::move(playbook_name)),
      playbook_(playbook),
      runner_(std::move(runner)),
      time_limit_(time_limit) {}

std::string_view RunAnsiblePlaybooks::name() const { return executor_name; }

std::string RunAnsiblePlaybooks::id() const { return base::snake_case(executor_name); }

std::vector<ToolRequirement> RunAnsiblePlaybooks::required_tools() const { return {ansible_requirement()}; }

std::vector<StepInfo> RunAnsiblePlaybooks::steps(const Context& context) const {
    return {StepInfo{.id = id(), .title = std::string(name()), .weight = estimated_duration(context)}};
}

// Covers the registry host and user name only; the infrastructure is part of the enclosing
// sequence's fingerprint. Recording presence first keeps a missing configuration distinct from one
// whose fields are empty.
std::string RunAnsiblePlaybooks::fingerprint(const Context& context) const {
    FingerprintHasher hasher;
    auto harbor = config::resolve_harbor_credentials(context.config.settings.harbor, context.environment);
    hasher.write_presence(harbor.has_value());
    if (harbor) hash_harbor_credentials(hasher, *harbor);
    return std::move(hasher).finish();
}

base::Status RunAnsiblePlaybooks::execute(Context& context, std::stop_token stop) const {
    namespace wsl = remote::wsl;
    base::log::info(log_target, "Starting Ansible playbook execution for Kubernetes provisioning...");
    if (!context.state.credentials) return base::fail("Missing cluster credentials in context");
    // Copied out of the state, so the inventory below is built from one fixed set of nodes.
    const store::ClusterCredentials nodes = *context.state.credentials;

    auto harbor = config::resolve_harbor_credentials(context.config.settings.harbor, context.environment);
    if (!harbor) return base::fail("Missing Harbor configuration");
    base::log::info(log_target, "Using Harbor registry: {} (username: {})", harbor->host, harbor->username);

    auto work_dir = context.state_dir / "ansible_work";
    if (auto created = create_work_dir(work_dir); !created)
        return failed("Failed to create work directory", created.error());
    // A playbook that an earlier installer left running when it was killed
    // must not go on working on the machines beside this run's.
    const auto playbook_record = work_dir / playbook_record_file;
    // Has to come after the work folder exists and before this run starts its own playbook,
    // because both use the same record file. The result has three outcomes: an error stops the
    // step, true means a leftover playbook was ended, false means there was none.
    auto earlier = base::end_recorded_child(playbook_record);
    if (!earlier) return failed("Failed to end the playbook of an earlier run", earlier.error());
    if (*earlier) base::log::warn(log_target, "Ended the Ansible playbook that an earlier run left running");
    auto run_dir = base::TempDir::create(work_dir, "ansible-work-" + playbook_name_);
    if (!run_dir) return failed("Failed to create ansible run directory", run_dir.error());
    // The folder's own name serves as the run id, so a log can be matched to its run. The log is
    // placed beside that folder instead of inside it, so the path given to the operator does not
    // depend on a temporary folder.
    auto run_id = run_dir->path().filename().string();
    auto log_path = work_dir / fmt::format("{}-{}.log", playbook_name_, run_id);

    auto token = cluster_join_token(context.state_dir);
    if (!token) return failed("Failed to prepare the cluster join token", token.error());

    // The agent holds the key of the identity the run's SSH client logs in
    // with, and Ansible checks hosts against the same known-hosts file.
    if (!context.wsl_agent) context.wsl_agent = std::make_unique<wsl::WslAgentSlot>();
    auto socket = wsl::wsl_agent_socket(*context.wsl_agent,
                                        remote::ssh_identity_from_config(context.config.settings.ssh), runner_);
    if (!socket) return failed("Failed to start ssh-agent for Ansible", remote::ssh::to_error(socket.error()));

    // Ansible runs where the runner runs it, so paths it reads must be in that side's form. The
    // files themselves are written through the local paths, and only the converted ones go into
    // the inventory and the command.
    auto known_hosts =
        wsl::to_wsl_path(runner_, remote::ssh::HostKeyPolicy::in_state_dir(context.state_dir).known_hosts_file);
    if (!known_hosts) return std::unexpected(remote::ssh::to_error(known_hosts.error()));
    auto inventory_path = run_dir->path() / "hosts.ini";
    auto inventory = write_inventory({.agent_socket = *socket, .known_hosts_file = *known_hosts}, nodes);
    if (!inventory) return failed("Failed to write inventory file", inventory.error());
    if (auto written = base::write_file_atomically(inventory_path, *inventory); !written)
        return failed("Failed to write inventory file", written.error());
    base::log::info(log_target, "Ansible inventory file created at: {}", inventory_path.string());

    auto playbook_path = run_dir->path() / playbook_name_;
    if (auto written = base::write_file_atomically(playbook_path, playbook_); !written)
        return failed("Failed to write playbook file", written.error());

    // Opened before the command is put together, so a log that cannot be written stops the step
    // before any machine is touched.
    auto log_file = create_log_file(log_path);
    if (!log_file) return failed("Failed to create log file", log_file.error());

    base::log::info(log_target, "Executing Ansible playbook: {}", playbook_path.string());
    base::log::info(log_target, "Logs can be found at: {}", log_path.string());
    base::log::info(log_target, "This may take up to 30 minutes...");

    auto variables = extra_variables(*harbor, playbook_name_, context.state.rke2_cloud_init_enabled);

    auto inventory_wsl = wsl::to_wsl_path(runner_, inventory_path);
    if (!inventory_wsl) return std::unexpected(remote::ssh::to_error(inventory_wsl.error()));
    auto playbook_wsl = wsl::to_wsl_path(runner_, playbook_path);
    if (!playbook_wsl) return std::unexpected(remote::ssh::to_error(playbook_wsl.error()));

    std::string line;
    for (std::string_view word :
         {std::string_view("ansible-playbook"), std::string_view("-i"), std::string_view(*inventory_wsl),
          std::string_view(*playbook_wsl), std::string_view("--extra-vars"), std::string_view(variables),
          std::string_view("-v")}) {
        // Each word is quoted on its own and the separating space is added outside the quotes. The
        // JSON variables, which contain double quotes, thus reach ansible-playbook as a single
        // argument.
        if (!line.empty()) line.push_back(' ');
        line += wsl::shell_quote(word);
    }
    auto command = runner_.bash_command(std::move(line));

    // Collects the names of the variables, not their values, for share_variables below. A secret
    // added to the command must be listed here too.
    std::vector<std::string> shared;
    if (has_registry_login(*harbor)) {
        command.secret_env.emplace(harbor_password_variable, harbor->password);
        shared.emplace_back(harbor_password_variable);
    }
    // The token is moved out here, so it must not be read from this variable afterwards.
    command.secret_env.emplace(cluster_token_variable, std::move(*token));
    shared.emplace_back(cluster_token_variable);
    runner_.share_variables(command, shared, context.environment);
    // The same socket the inventory names as IdentityAgent, for programs that look for the agent
    // in the environment.
    command.env.emplace("SSH_AUTH_SOCK", *socket);
    // The operator's own Ansible settings, as a login shell inside WSL would
    // give them; nothing else of the installer's environment, which holds its
    // secrets.
    command.inherit_env = {"ANSIBLE_*"};

    // A duplicated descriptor shares the file offset with the original. Standard output and
    // standard error therefore continue from one common position instead of overwriting each
    // other, as two separate opens of the log would. Duplicating with close-on-exec in one call
    // leaves no moment in which the copy could leak.
    base::OwnedFd output_handle(::fcntl(log_file->get(), F_DUPFD_CLOEXEC, 0));
    if (!output_handle) {
        return base::fail(fmt::format("Failed to clone log file handle: {}", base::os_error_text(errno)));
    }
    // Only the raw descriptor numbers are passed, so output_handle and log_file must stay open
    // until the run has returned.
    command.standard_output = base::OutputTarget::descriptor(output_handle.get());
    command.standard_error = base::OutputTarget::descriptor(log_file->get());
    command.time_limit = time_limit_;
    command.stop = stop;

    // Uses the record file that was checked at the start of this method; both places must name the
    // same path, or a leftover playbook would not be found.
    base::RecordedChildRunner recorded(runner_.process_runner(), playbook_record);
    auto finished = recorded.run(command);
    if (!finished) return failed("Failed to execute ansible-playbook", finished.error());
    // The time limit and a stop request are handled before the exit code, so that a playbook ended
    // from outside is not reported as one that failed by itself.
    if (finished->timed_out) {
        base::log::error(log_target, "Ansible playbook execution timed out after 30 minutes!");
        return base::fail(
            "Ansible playbook execution timed out after 30 minutes. This might indicate network issues or stuck tasks.");
    }
    if (finished->cancelled) return base::fail("Failed to execute ansible-playbook: the run was stopped");

    // Placed ahead of the exit code check so that it happens for a failed playbook as well as for
    // a successful one.
    wsl::clear_wsl_agent(*context.wsl_agent);

    // The exit code is optional, and an empty optional compares unequal to 0. A process that ended
    // without a code therefore counts as failed.
    if (finished->exit_code != 0) {
        auto code = base::debug_optional(finished->exit_code, [](int value) { return std::to_string(value); });
        base::log::error(log_target, "Ansible playbook execution failed!");
        base::log::error(log_target, "Exit code: {}", code);
        base::log::error(log_target, "Check the logs at {} for details.", log_path.string());
        return base::fail(
            fmt::format("Ansible playbook execution failed with exit code: {}. Check the logs at {} for details.", code,
                        log_path.string()));
    }
    base::log::info(log_target, "Ansible playbook executed successfully!");
    base::log::info(log_target, "✓ Kubernetes cluster provisioning completed successfully!");
    return {};
}

}  // namespace installer_commons::engine::kubernetes_provisioning

/*
 * Builds a whole installation target on one computer: SSH servers on loopback addresses act as the
 * machines, an API fixture as the control plane, and scripts at the front of PATH as the
 * installer's tools. InstallWorld::start() assembles it in order, since later parts need the
 * addresses and keys of earlier ones, and enter() points this process's environment at it. Tests
 * and scripts talk through files in the control folder: some switch on a fault or a wait, others
 * report what the playbook did. Children are recognised by the world's own TMPDIR, which is how
 * leftovers are found and killed.
 */
#include "tests/support/install_world.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "commons/base/process.h"
#include "tests/support/test_files.h"

namespace installer_tests {
namespace {

namespace base = installer_commons::base;

// The forced command compares this with what the client sends, character for character; a command
// that differs at all falls through and is run as sent.
constexpr const char* remote_kubeconfig_command = "sudo cat /etc/rancher/rke2/rke2.yaml";

// The machines' forced command: the kubeconfig RKE2 left behind is served
// from the control folder, the connectivity probe can be made to fail, and
// everything else runs as sent.
std::string node_script(const std::filesystem::path& control) {
    // sshd leaves the client's command in SSH_ORIGINAL_COMMAND and runs this script instead. Until
    // a playbook run has put rke2.yaml in place, fetching it fails in the same way as with the
    // fault switched on.
    return fmt::format(R"(#!/bin/sh
ctl='{0}'
case "$SSH_ORIGINAL_COMMAND" in
  '{1}')
    if [ -e "$ctl/fault-remote_kubeconfig" ] || [ ! -e "$ctl/rke2.yaml" ]; then
      echo "cat: /etc/rancher/rke2/rke2.yaml: No such file or directory" >&2
      exit 1
    fi
    exec cat "$ctl/rke2.yaml" ;;
  'echo SSH connection successful')
    if [ -e "$ctl/fault-node_probe" ]; then echo "sh: 1: echo: Input/output error" >&2; exit 1; fi
    exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
  *)
    exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
)",
                       control.string(), remote_kubeconfig_command);
}

// ansible-playbook as far as the installer can tell: it takes the inventory
// and the playbook and leaves the administrator kubeconfig on the
// control-plane node, as the real playbook's RKE2 installation does. A run
// that starts while another one still works notes the overlap.
std::string playbook_script(const std::filesystem::path& control, const std::filesystem::path& environments) {
    // Doubled braces come out of the formatting as single ones. A run's number is the line count
    // of playbook-runs after it has added its own line. An earlier process counts as working only
    // while /proc shows it in a state other than Z, a zombie. An empty block-playbook stops every
    // run, while one holding "2" lets run 1 pass and stops run 2. The kubeconfig is copied under
    // another name and then moved, so a node cannot serve half a file.
    return fmt::format(R"script(#!/bin/bash
cat /proc/$$/environ > '{1}/ansible-playbook.'$$
ctl='{0}'
echo "$*" >> "$ctl/playbook-runs"
run=$(wc -l < "$ctl/playbook-runs")
earlier=$(cat "$ctl/playbook-running" 2>/dev/null)
if [ -n "$earlier" ] && read -r _ _ state _ < "/proc/$earlier/stat" 2>/dev/null && [ "$state" != Z ]; then
  echo "run $run" >> "$ctl/playbook-overlaps"
fi
echo $$ > "$ctl/playbook-running"
if [ -e "$ctl/block-playbook" ] && {{ [ ! -s "$ctl/block-playbook" ] || [ "$(cat "$ctl/block-playbook")" = "$run" ]; }}; then
  # The waiting goes on in a process of its own in the playbook's group, as
  # a real playbook's workers do; it outlives a playbook process that is
  # killed alone.
  (
    echo $BASHPID > "$ctl/playbook-running"
    : > "$ctl/playbook-started"
    while [ -e "$ctl/block-playbook" ]; do sleep 0.05; done
  ) &
  wait
  exit 1
fi
if [ -e "$ctl/hold-playbook" ]; then
  : > "$ctl/playbook-started"
  while [ -e "$ctl/hold-playbook" ]; do sleep 0.05; done
fi
if [ -e "$ctl/fault-playbook" ]; then
  echo "fatal: [master-1]: FAILED! => rke2-server did not start" >&2
  exit 2
fi
cp "$ctl/admin.yaml" "$ctl/rke2.yaml.new" && chmod 644 "$ctl/rke2.yaml.new" && mv "$ctl/rke2.yaml.new" "$ctl/rke2.yaml"
echo "PLAY RECAP master-1 : ok=12 changed=9 unreachable=0 failed=0"
)script",
                       control.string(), environments.string());
}

// Records the environment the program was started with, then becomes the
// real program (same process, same arguments).
std::string recording_wrapper(const std::string& program, const std::filesystem::path& real,
                              const std::filesystem::path& environments) {
    // exec keeps the process id, so the number in a record such as helm.1234 is also that of the
    // real program. The quoted "$@" passes on arguments with blanks unchanged.
    return fmt::format("#!/bin/sh\ncat /proc/$$/environ > '{}/{}.'$$\nexec '{}' \"$@\"\n", environments.string(),
                       program, real.string());
}

// The number is padded to twelve digits, so 7 ends in 000000000007. The catalog and the install
// request both take their ids from here and so agree.
std::string module_id(int index) { return fmt::format("00000000-0000-0000-0000-{:012d}", index); }

std::string catalog_text(int modules) {
    std::string text = "bundles:\n";
    for (int i = 1; i <= modules; ++i) {
        text += fmt::format(
            "  - id: {}\n    name: Module {}\n    version: \"1\"\n    namespace: apps\n    description: module {}\n",
            module_id(i), i, i);
        // Each module depends on the one before it, so the catalog forms a chain with a single
        // valid order; the first depends on nothing.
        if (i > 1) text += fmt::format("    dependencies: [{}]\n", module_id(i - 1));
        text += fmt::format(
            "    charts:\n      - {{name: chart-{}, version: \"1.0.0\", repository: \"https://charts.example/stable\"}}\n",
            i);
    }
    return text;
}

// dump() adds the quotes and the escapes, so a path holding a quote or backslash does not break
// the request text.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// Applies to control-plane and worker machines together.
constexpr int max_machines = 20;
// Another test may take the shared port between the probe for it and the
// servers' start: a few ports are tried.
constexpr int port_attempts = 5;

// The machines on .2, .3, … of the network, all on one port.
base::Result<std::vector<SshdFixture>> start_nodes(const LoopbackNetwork& network, int count,
                                                   const std::string& public_line, const std::string& forced_command) {
    // Replaced by the error of each failed attempt, so the caller gets the latest one when the
    // ports run out.
    base::Error last = base::Error("No machine was started");
    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        // Probed on the first machine's address only; whether the other addresses can use the port
        // shows when their servers start.
        const std::uint16_t port = unused_port(network.address(2));
        // Belongs to this attempt, so a partial set is dropped before the next port is tried.
        std::vector<SshdFixture> nodes;
        for (int index = 0; index < count; ++index) {
            SshdOptions options;
            options.address = network.address(2 + index);
            options.port = port;
            options.authorized_keys = {public_line};
            options.forced_command = forced_command;
            auto node = SshdFixture::start(std::move(options));
            if (!node) {
                last = std::move(node.error());
                break;
            }
            nodes.push_back(std::move(*node));
        }
        if (static_cast<int>(nodes.size()) == count) return nodes;
    }
    return std::unexpected(std::move(last));
}

// Covers from up to but not including to. Equal bounds give an empty array rather than null, which
// is what a world without workers needs.
nlohmann::json node_list(const std::vector<SshdFixture>& nodes, std::size_t from, std::size_t to) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t index = from; index < to; ++index)
        list.push_back({{"hostname", nodes[index].address()}, {"ssh_port", nodes[index].port()}});
    return list;
}

void write_executable(const std::filesystem::path& path, const std::string& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// Switches the file that makes the next playbook run wait, forgetting that
// an earlier run started.
void make_playbook_wait(const std::filesystem::path& switch_file, bool on, const std::string& content = "") {
    if (on) {
        // The old marker goes before the switch appears: a playbook may write a new one as soon as
        // it sees the switch, and removing it afterwards would lose that.
        std::filesystem::remove(switch_file.parent_path() / "playbook-started");
        write_file(switch_file, content);
    } else {
        std::filesystem::remove(switch_file);
    }
}

}  // namespace

// Compares whole entries, so TMPDIR=/a does not match a process with TMPDIR=/a/b. The kernel shows
// the environment a process was started with, so a variable it set for itself later is not seen.
std::vector<pid_t> processes_with_environment(const std::string& variable, const std::string& value) {
    const std::string wanted = variable + "=" + value;
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only names made of digits are processes; the other entries of /proc are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        // Leaves out the caller, because end_leftovers() kills everything this returns.
        if (pid == ::getpid()) continue;
        // A process that has ended meanwhile, or may not be read, yields no entries and is passed
        // over.
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string item; std::getline(in, item, '\0');) {
            if (item == wanted) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

base::Result<std::unique_ptr<InstallWorld>> InstallWorld::start(int modules, InstallWorldMachines machines) {
    auto work = base::TempDir::create_in_system_temp("install-world-");
    if (!work) return std::unexpected(std::move(work.error()));
    // The mode 0755 set below lets other accounts look into this folder; the private key goes
    // under the working folder instead.
    auto control = base::TempDir::create_in_system_temp("install-world-nodes-");
    if (!control) return std::unexpected(std::move(control.error()));
    ::chmod(control->path().c_str(), 0755);
    // Made early, so that an error return further down also destroys whatever the world already
    // holds.
    std::unique_ptr<InstallWorld> world(new InstallWorld(std::move(*work), std::move(*control)));
    const auto& ctl = world->control_.path();
    const auto& dir = world->work_.path();
    for (const char* folder : {"bin", "home", "tmp", "keys", "child-environments"})
        std::filesystem::create_directories(dir / folder);
    const auto environments = dir / "child-environments";
    write_executable(dir / "bin" / "ansible-playbook", playbook_script(ctl, environments));
    for (const char* program : {"bash", "ssh-agent", "ssh-add"}) {
        auto real = base::find_program(program);
        if (!real) return base::fail(fmt::format("{} is not installed", program));
        // The wrapper gets the program's full path: a bare name would be looked up in PATH and,
        // after enter(), lead back to the wrapper itself.
        write_executable(dir / "bin" / program, recording_wrapper(program, *real, environments));
    }

    auto key = make_test_key(dir / "keys", "id_ed25519", "ed25519", TestKeyForm::openssh, std::nullopt);
    if (!key) return std::unexpected(std::move(key.error()));

    world->private_key_ = key->private_key;
    const int machine_count = machines.control_plane + machines.workers;
    // Checked before any server is started. One control-plane machine is the minimum because
    // nodes_[0] supplies the API server's address below.
    if (machines.control_plane < 1 || machines.workers < 0 || machine_count > max_machines)
        return base::fail(
            fmt::format("An install world has 1 to {} machines, one of them a control-plane node", max_machines));
    // The control plane's API server is on port 6443 of the first machine's
    // address, so the machines' addresses are the world's alone.
    auto network = LoopbackNetwork::take("install-world");
    if (!network) return std::unexpected(std::move(network.error()));
    world->network_.emplace(std::move(*network));
    // All machines share one forced command and control folder, so a switched-on fault shows on
    // each of them.
    auto nodes = start_nodes(*world->network_, machine_count, key->public_line, node_script(ctl));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    world->nodes_ = std::move(*nodes);

    const std::string control_plane = world->nodes_[0].address();
    KubeApiOptions api_options;
    api_options.address = control_plane;
    api_options.port = 6443;
    auto api = KubeApiFixture::start(std::move(api_options));
    if (!api) return std::unexpected(std::move(api.error()));
    world->api_ = std::move(*api);
    // RKE2 names its own loopback address; the installer points the fetched
    // file at the node it came from.
    auto admin = world->api_->admin_kubeconfig("admin", "https://127.0.0.1:6443");
    if (!admin) return std::unexpected(std::move(admin.error()));
    // Not served yet: a playbook run that succeeds copies it to rke2.yaml, the file the machines
    // answer with.
    write_file(ctl / "admin.yaml", *admin);
    ::chmod((ctl / "admin.yaml").c_str(), 0644);

    write_file(dir / "catalog.yaml", catalog_text(modules));
    world->tools_ = std::make_unique<ToolStandIns>();
    nlohmann::json charts = nlohmann::json::array();
    for (int i = 1; i <= modules; ++i) {
        world->module_ids_.push_back(module_id(i));
        // Name and version have to follow catalog_text(), which gives module 1 the chart chart-1
        // at 1.0.0; a change there is needed here too.
        charts.push_back(fmt::format("charts-example/chart-{}@1.0.0", i));
    }
    world->tools_->set_scenario({{"charts", charts}});
    for (const char* program : {"helm", "kubectl"})
        write_executable(dir / "bin" / program,
                         recording_wrapper(program, world->tools_->bin() / program, environments));

    // The wizard's configuration for the existing machines, as the front end
    // sends it.
    nlohmann::json modules_json = nlohmann::json::array();
    for (const auto& id : world->module_ids_) modules_json.push_back(id);
    // Strings bring their own quotes from json_string() and lists arrive as finished JSON, so the
    // placeholders stand bare. The first machines are the control plane and the rest the workers:
    // with one and two of them, index 0 and then 1 and 2.
    const std::string text = fmt::format(
        R"({{"settings": {{"name": "e2e", "env": "test",
              "harbor": {{"url": "registry.example", "username": ""}},
              "ssh": {{"user": {}, "public_key": {{"path": {}}}, "private_key": {{"path": {}}}}}}},
            "infrastructure": {{"type": "k8s_installation", "kuberenetes_cluster": {{
              "control_plane_nodes": {},
              "worker_nodes": {}}}}},
            "products": {{"bundles_to_install": {}}}}})",
        json_string(world->nodes_[0].user()), json_string(key->private_key.string() + ".pub"),
        json_string(key->private_key.string()),
        node_list(world->nodes_, 0, static_cast<std::size_t>(machines.control_plane)).dump(),
        node_list(world->nodes_, static_cast<std::size_t>(machines.control_plane), world->nodes_.size()).dump(),
        modules_json.dump());
    // Throws when the text above is not valid JSON, so a slip in the template shows here and not
    // in the installer.
    world->request_ = nlohmann::json::parse(text);
    return world;
}

InstallWorld::~InstallWorld() {
    // Children go before the members do, so no script is left working against folders and servers
    // that are about to disappear.
    end_leftovers();
    for (const auto& [name, value] : saved_environment_) {
        // No value means the variable was not set before, which is different from an empty one, so
        // it is removed again.
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

std::map<std::string, std::string> InstallWorld::environment() const {
    // Read at each call, with the world's own folder put in front so that its programs are found
    // before installed ones.
    const char* path = std::getenv("PATH");
    return {
        {"PATH", (work_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"HOME", home().string()},
        {"TMPDIR", (work_.path() / "tmp").string()},
        {"INSTALLER_BUNDLE", (work_.path() / "catalog.yaml").string()},
        {"INSTALLER_STATE_DIR", state_dir().string()},
    };
}

std::vector<std::string> InstallWorld::removed_environment() {
    // KUBECONFIG and SSH_AUTH_SOCK, for instance, would otherwise bring the developer's own
    // cluster and agent into the test.
    return {"KUBECONFIG",
            "KUBECONFIG_PATH",
            "INSTALLER_HARBOR_HOST",
            "INSTALLER_HARBOR_USERNAME",
            "INSTALLER_HARBOR_PASSWORD",
            "INSTALLER_MOCK_FAIL",
            "SSH_AUTH_SOCK"};
}

// Changes the environment of the whole process, so other threads should not be reading it
// meanwhile. The destructor puts the old values back.
void InstallWorld::enter() {
    auto remember = [this](const std::string& name) {
        // Keeps the first value seen, so entering twice does not overwrite the original with the
        // world's own.
        if (saved_environment_.contains(name)) return;
        const char* value = std::getenv(name.c_str());
        saved_environment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    };
    for (const auto& [name, value] : environment()) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const auto& name : removed_environment()) {
        remember(name);
        ::unsetenv(name.c_str());
    }
}

void InstallWorld::set_fault(InstallFault fault, bool on) {
    const char* name = "";
    switch (fault) {
        case InstallFault::node_probe: name = "fault-node_probe"; break;
        case InstallFault::playbook: name = "fault-playbook"; break;
        case InstallFault::remote_kubeconfig: name = "fault-remote_kubeconfig"; break;
        case InstallFault::helm_deploy: {
            // Starts from the current state so that the rest of it is written back, and replaces
            // the rules as a whole: switching on twice does not double them, and switching off
            // leaves none.
            nlohmann::json scenario = tools_->state();
            scenario["rules"] = nlohmann::json::array();
            if (on) {
                for (const char* verb : {"install", "upgrade"})
                    scenario["rules"].push_back({{"args", {verb}},
                                                 {"stderr", "Error: INSTALLATION FAILED: context deadline exceeded\n"},
                                                 {"exit", 1}});
            }
            tools_->set_scenario(scenario);
            return;
        }
    }
    const auto path = control_.path() / name;
    // Removing a file that is not there is no error, so a fault may be switched off without having
    // been on.
    if (on) write_file(path, "");
    else std::filesystem::remove(path);
}

void InstallWorld::block_playbook(bool on, std::optional<int> only_run) {
    make_playbook_wait(control_.path() / "block-playbook", on, only_run ? std::to_string(*only_run) : "");
}

// A blocked run exits with 1 once released, without leaving a kubeconfig; a held one carries on to
// its usual end.
void InstallWorld::hold_playbook(bool on) { make_playbook_wait(control_.path() / "hold-playbook", on); }

bool InstallWorld::playbook_started() const { return std::filesystem::exists(control_.path() / "playbook-started"); }

int InstallWorld::playbook_runs() const {
    std::istringstream lines(read_file(control_.path() / "playbook-runs"));
    int count = 0;
    // A run adds its line as it begins, so failed and waiting runs count too.
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
}

// Holds a line such as "run 2" for a run that began while an earlier one was working; the earlier
// one is not named.
std::string InstallWorld::playbook_overlaps() const { return read_file(control_.path() / "playbook-overlaps"); }

std::vector<pid_t> InstallWorld::running_playbooks() const {
    std::vector<pid_t> found;
    for (pid_t pid : processes_with_environment("TMPDIR", (work_.path() / "tmp").string())) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string command_line((std::istreambuf_iterator<char>(in)), {});
        // The interpreter comes before the script's path on the command line, so the path is
        // searched for anywhere in it. The subshell of a blocked run shares that command line, so
        // one run can appear as two processes.
        if (command_line.find("/bin/ansible-playbook") != std::string::npos) found.push_back(pid);
    }
    return found;
}

void InstallWorld::end_leftovers() const {
    // The folder in TMPDIR belongs to this world alone, so children of other worlds are left
    // running. SIGKILL also ends a script that is still waiting for its switch.
    for (pid_t pid : processes_with_environment("TMPDIR", (work_.path() / "tmp").string())) ::kill(pid, SIGKILL);
}

std::vector<InstallWorld::ChildEnvironment> InstallWorld::child_environments() const {
    std::vector<ChildEnvironment> children;
    std::error_code error;
    // The folder is read in no particular order, so the answer does not show which child started
    // first.
    for (const auto& entry : std::filesystem::directory_iterator(work_.path() / "child-environments", error)) {
        const std::string name = entry.path().filename().string();
        // Cuts at the last dot to drop the process id: "ssh-agent.4321" becomes "ssh-agent".
        ChildEnvironment child{name.substr(0, name.rfind('.')), {}};
        std::istringstream in(read_file(entry.path()));
        for (std::string item; std::getline(in, item, '\0');) {
            // Splits at the first equals sign, so a value may contain more of them; an entry
            // without one is left out.
            auto equals = item.find('=');
            if (equals != std::string::npos) child.variables[item.substr(0, equals)] = item.substr(equals + 1);
        }
        children.push_back(std::move(child));
    }
    return children;
}

}  // namespace installer_tests

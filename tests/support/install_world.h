#pragma once
// Everything a whole installation onto existing machines talks to, on this
// computer: the machines (throwaway sshd servers on loopback addresses of
// their own sharing one port, as the wizard probes them: by default a
// control-plane node and a worker), a stand-in ansible-playbook
// that "installs RKE2" by leaving the administrator kubeconfig where the node
// serves it, the stand-in Kubernetes API server on the control-plane address
// and port 6443 (where the fetched kubeconfig points once rewritten), the
// stand-in helm and kubectl, a catalog of chained modules and the operator's
// key. Faults are switched on and off through files the stand-ins look at, so
// a test can break one step and then mend it without touching the
// configuration.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/base/files.h"
#include "tests/support/kube_api_fixture.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/tool_stand_in.h"

namespace installer_tests {

enum class InstallFault {
    // The machines answer the connectivity probe with an error.
    node_probe,
    // ansible-playbook fails with exit code 2.
    playbook,
    // The control-plane node has no /etc/rancher/rke2/rke2.yaml to give.
    remote_kubeconfig,
    // helm refuses to install or upgrade any release.
    helm_deploy,
};

struct InstallWorldMachines {
    int control_plane = 1;
    int workers = 1;
};

class InstallWorld {
public:
    // `modules` chained catalog modules (each depends on the one before), one
    // chart each, all of them selected. The first control-plane node serves
    // the API.
    static installer_commons::base::Result<std::unique_ptr<InstallWorld>> start(int modules,
                                                                                InstallWorldMachines machines = {});
    ~InstallWorld();
    InstallWorld(const InstallWorld&) = delete;
    InstallWorld& operator=(const InstallWorld&) = delete;

    // The install command's `config` argument.
    const nlohmann::json& request() const { return request_; }
    // Where the installer keeps its run state.
    std::filesystem::path state_dir() const { return work_.path() / "state"; }
    // The operator's home folder, with the merged kubeconfig in .kube/config.
    std::filesystem::path home() const { return work_.path() / "home"; }
    std::filesystem::path work_folder() const { return work_.path(); }

    // What an installer process of this world runs with: the stand-ins first
    // on PATH, its own HOME, TMPDIR and catalog, and no registry overrides.
    // Its TMPDIR, which every child inherits, is the marker by which its
    // leftover children are found.
    std::map<std::string, std::string> environment() const;
    // Variables to remove from the inherited environment.
    static std::vector<std::string> removed_environment();
    // The same for this process (benchmarks run the installer in-process);
    // undone when the world goes.
    void enter();

    void set_fault(InstallFault fault, bool on);
    // While blocked, ansible-playbook waits (it has started when
    // playbook_started() says so) until unblocked, then fails; with
    // `only_run`, only the playbook run of that number (from 1) does.
    void block_playbook(bool on, std::optional<int> only_run = std::nullopt);
    // While held, ansible-playbook waits (it has started when
    // playbook_started() says so) until let go, then goes on as usual.
    void hold_playbook(bool on);
    bool playbook_started() const;
    int playbook_runs() const;
    // One line per playbook run that started while an earlier one still
    // worked; empty when none did.
    std::string playbook_overlaps() const;
    // Stand-in playbooks of this world that are running now.
    std::vector<pid_t> running_playbooks() const;

    // The environment every child of an installer of this world started
    // with, as it started: the shells (bash), ssh-agent, ssh-add,
    // ansible-playbook, helm and kubectl each record theirs.
    struct ChildEnvironment {
        std::string program;
        std::map<std::string, std::string> variables;
    };
    std::vector<ChildEnvironment> child_environments() const;

    ToolStandIns& tools() { return *tools_; }
    // The control-plane nodes first, then the workers.
    SshdFixture& node(std::size_t index) { return nodes_.at(index); }
    std::size_t node_count() const { return nodes_.size(); }
    // The key every machine lets in (its public half beside it, ".pub").
    const std::filesystem::path& private_key() const { return private_key_; }
    KubeApiFixture& api() { return *api_; }
    // The catalog's module ids in install order, as progress events name them.
    const std::vector<std::string>& module_ids() const { return module_ids_; }

    // Ends, by pid, the processes an installer of this world left running
    // when it was killed (a blocked playbook, a hanging helm, its ssh-agent).
    void end_leftovers() const;

private:
    InstallWorld(installer_commons::base::TempDir work, installer_commons::base::TempDir control)
        : work_(std::move(work)), control_(std::move(control)) {}

    installer_commons::base::TempDir work_;
    // Read by the machines' login user, so outside the private work folder.
    installer_commons::base::TempDir control_;
    std::unique_ptr<ToolStandIns> tools_;
    // Held until the servers on its addresses are gone.
    std::optional<LoopbackNetwork> network_;
    std::vector<SshdFixture> nodes_;
    std::unique_ptr<KubeApiFixture> api_;
    nlohmann::json request_;
    std::vector<std::string> module_ids_;
    std::filesystem::path private_key_;
    std::map<std::string, std::optional<std::string>> saved_environment_;
};

// Processes whose environment holds `variable=value`, other than this one.
std::vector<pid_t> processes_with_environment(const std::string& variable, const std::string& value);

}  // namespace installer_tests

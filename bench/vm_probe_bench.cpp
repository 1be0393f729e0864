// How long the resource probe takes for 1, 10 and 50 machines, against the
// same work done by Ansible's ad-hoc shell module at its default forks. Each
// machine is a throwaway sshd on its own loopback address. Run by hand:
//
//   scripts/bench vm_probe_bench [--scripted] [--machine-cores LIST --client-cores LIST] [sizes…]
//                                                           (default 1 10 50)
//
// --scripted has each sshd answer the command from a forced shell script
// with fixed numbers instead of running nproc, awk and df, which takes the
// cost of the command itself out of the stand-in machines (no Ansible run
// then: the forced command refuses everything else).
//
// Targets: 50 machines take no more than twice one machine, at least fifteen
// times less than Ansible, and the probe's own CPU is at most 6 ms per
// machine at 50 machines.
//
// All the machines share this computer's cores, so their sshd and the
// command's processes compete with the client that asks them as real
// machines would not. --machine-cores and --client-cores (CPU lists as
// taskset reads them: 4-7, 0,2) place the stand-in machines (every sshd and
// what it starts) and the clients (this process with the probe's threads,
// and Ansible with its workers and ssh) on cores apart, so that the times
// compare the two clients rather than how they share cores with the servers.
//
// The CPU columns count only the process trees this benchmark starts, never
// the rest of the computer: "probe cpu" is this process (the probe's
// threads) per probe of all the machines, and "cpu/machine" the same per
// machine; "ansible cpu" is Ansible's tree (the ansible process, its forks,
// ssh and the ssh control masters it leaves running), reaped or alive; "sshd
// cpu" beside each is the stand-in machines' share while that client ran
// (every sshd with its logins and the commands they ran). With "sshd cpu"
// above the machines' cores times the client's time, the run is bound by the
// stand-in machines, not by the client. The CPU figures vary less than the
// times on a shared computer: compare those.

#include "commons/base/files.h"
#include "commons/base/heap_policy.h"
#include "commons/base/log.h"
#include "commons/base/process.h"
#include "commons/remote/probe/vm_cluster.h"
#include "tests/support/sshd_fixture.h"

#include <fmt/core.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vm = installer_commons::remote::probe;
namespace base = installer_commons::base;
using installer_tests::SshdFixture;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr int repeats = 3;
constexpr auto settle = std::chrono::milliseconds(300);

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds this process (the probe's threads) has used so far.
double own_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of the descendants this process has reaped so far.
double reaped_children_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ProcessStat {
    pid_t parent = 0;
    // Its own CPU and that of the descendants it has reaped.
    double cpu = 0;
};

// Every process's parent and CPU seconds, from /proc/<pid>/stat.
std::map<pid_t, ProcessStat> process_table() {
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::map<pid_t, ProcessStat> table;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::string text = read_file(entry.path() / "stat");
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, parent, …, utime (14th field), stime,
        // cutime, cstime.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        ProcessStat stat;
        long skip = 0;
        double user = 0, system = 0, children_user = 0, children_system = 0;
        rest >> state >> stat.parent;
        for (int field = 5; field <= 13; ++field) rest >> skip;
        if (!(rest >> user >> system >> children_user >> children_system)) continue;
        stat.cpu = (user + system + children_user + children_system) / ticks;
        table[pid] = stat;
    }
    return table;
}

// The CPU this benchmark's children have spent so far, split at the stand-in
// machines: a process's CPU reaches its parent's count only once the parent
// reaps it, so the living descendants are added as they stand.
struct TreeCpu {
    double machines = 0;  // every sshd and its descendants
    double clients = 0;   // every other child of this process, reaped or alive
};

TreeCpu tree_cpu(const std::set<pid_t>& machines) {
    auto table = process_table();
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, stat] : table) children[stat.parent].push_back(pid);
    auto subtree = [&](pid_t root) {
        double total = 0;
        std::vector<pid_t> pending{root};
        while (!pending.empty()) {
            pid_t pid = pending.back();
            pending.pop_back();
            if (auto found = table.find(pid); found != table.end()) total += found->second.cpu;
            for (pid_t child : children[pid]) pending.push_back(child);
        }
        return total;
    };
    TreeCpu cpu{.machines = 0, .clients = reaped_children_cpu()};
    for (pid_t child : children[::getpid()]) (machines.contains(child) ? cpu.machines : cpu.clients) += subtree(child);
    return cpu;
}

// A CPU list as taskset reads it ("4-7", "0,2,5-6").
std::optional<cpu_set_t> parse_cores(std::string_view text) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in{std::string(text)};
    std::string part;
    while (std::getline(in, part, ',')) {
        unsigned first = 0, last = 0;
        char dash = 0;
        std::istringstream range(part);
        if (!(range >> first)) return std::nullopt;
        last = first;
        if (range >> dash && (dash != '-' || !(range >> last))) return std::nullopt;
        if (!range.eof() || last < first || last >= CPU_SETSIZE) return std::nullopt;
        for (unsigned core = first; core <= last; ++core) CPU_SET(core, &set);
    }
    if (CPU_COUNT(&set) == 0) return std::nullopt;
    return set;
}

std::string describe_cores(const cpu_set_t& set) {
    std::string text;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (!CPU_ISSET(core, &set)) continue;
        int last = core;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        text += (text.empty() ? "" : ",") + (last == core ? std::to_string(core) : fmt::format("{}-{}", core, last));
        core = last;
    }
    return text;
}

// Places every thread of the process; what it starts from then on inherits
// the place.
bool pin_process(pid_t pid, const cpu_set_t& set) {
    std::error_code error;
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        all &= ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set) == 0;
    }
    return all && !error;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One probe of the first n machines; the seconds it took, or a negative
// number when a machine did not answer with resources.
double probe(const std::vector<std::unique_ptr<SshdFixture>>& servers, std::size_t n, const std::string& key_text,
             const vm::ProbeSettings& settings) {
    std::vector<vm::VmProbeTarget> targets;
    for (std::size_t i = 0; i < n; ++i) {
        targets.push_back({servers[i]->user(), base::SecretText(key_text), std::nullopt,
                           *vm::SocketAddress::from_ip(servers[i]->address(), servers[i]->port())});
    }
    auto start = std::chrono::steady_clock::now();
    auto results = vm::fetch_all_vm_resources(std::move(targets), settings);
    double took = Seconds(std::chrono::steady_clock::now() - start).count();
    if (!results || results->size() != n) return -1;
    for (const auto& [address, outcome] : *results) {
        if (!outcome) {
            std::cerr << address.to_string() << ": " << outcome.error().message() << "\n";
            return -1;
        }
    }
    return took;
}

double ansible(const std::vector<std::unique_ptr<SshdFixture>>& servers, std::size_t n,
               const std::filesystem::path& key, const std::filesystem::path& dir) {
    std::string inventory =
        "[all:vars]\nansible_python_interpreter=/usr/bin/python3\n"
        "ansible_ssh_common_args='-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null'\n"
        "[machines]\n";
    for (std::size_t i = 0; i < n; ++i) {
        inventory +=
            fmt::format("m{} ansible_host={} ansible_port={} ansible_user={} ansible_ssh_private_key_file={}\n", i,
                        servers[i]->address(), servers[i]->port(), servers[i]->user(), key.string());
    }
    auto path = dir / fmt::format("hosts-{}.ini", n);
    std::ofstream(path) << inventory;
    base::Command command{
        .program = "ansible",
        .args = {"machines", "-i", path.string(), "-m", "shell", "-a", std::string(vm::resource_command)},
        // A control folder a run: each run opens its own ssh connections
        // rather than finding masters an earlier run left open.
        .env = {{"ANSIBLE_HOST_KEY_CHECKING", "False"},
                {"ANSIBLE_NOCOLOR", "1"},
                {"ANSIBLE_SSH_CONTROL_PATH_DIR", (dir / fmt::format("ssh-control-{}", n)).string()}}};
    command.time_limit = std::chrono::minutes(10);
    auto start = std::chrono::steady_clock::now();
    auto ran = base::real_process_runner().run(command);
    double took = Seconds(std::chrono::steady_clock::now() - start).count();
    if (!ran || !ran->success()) {
        std::string said = ran ? ran->standard_output + ran->standard_error : ran.error().message();
        std::cerr << "ansible failed: " << said.substr(0, 400) << "\n";
        return -1;
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    // The installer's heap policy, set first thing as its main does: the
    // probe's figures are the installer's.
    base::keep_freed_heap_memory();
    base::log::set_filter("warn");
    std::vector<std::size_t> sizes;
    bool scripted = false;
    std::optional<cpu_set_t> machine_cores;
    std::optional<cpu_set_t> client_cores;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--scripted") {
            scripted = true;
        } else if (argument == "--machine-cores" || argument == "--client-cores") {
            auto cores = i + 1 < argc ? parse_cores(argv[++i]) : std::nullopt;
            if (!cores) {
                std::cerr << "vm_probe_bench: " << argument << " takes a CPU list (4-7, 0,2)\n";
                return 2;
            }
            (argument == "--machine-cores" ? machine_cores : client_cores) = cores;
        } else {
            sizes.push_back(std::stoul(argv[i]));
        }
    }
    if (sizes.empty()) sizes = {1, 10, 50};
    const std::size_t most = *std::max_element(sizes.begin(), sizes.end());
    if (machine_cores.has_value() != client_cores.has_value()) {
        std::cerr << "vm_probe_bench: --machine-cores and --client-cores go together\n";
        return 2;
    }
    if (machine_cores) {
        cpu_set_t shared;
        CPU_AND(&shared, &*machine_cores, &*client_cores);
        if (CPU_COUNT(&shared) > 0) std::cerr << "warning: the machines and the clients share cores\n";
        // Before anything starts a thread or a child: they all inherit it.
        if (!pin_process(::getpid(), *client_cores)) {
            std::cerr << "vm_probe_bench: cannot place this process on cores " << describe_cores(*client_cores) << "\n";
            return 1;
        }
        std::cout << "stand-in machines on cores " << describe_cores(*machine_cores)
                  << "; the probe and Ansible on cores " << describe_cores(*client_cores) << std::endl;
    }

    auto dir = base::TempDir::create_in_system_temp("vm-probe-bench-");
    if (!dir) return std::cerr << dir.error().chained_text() << "\n", 1;
    auto key = installer_tests::make_test_key(dir->path(), "id_ed25519", "ed25519",
                                              installer_tests::TestKeyForm::openssh, std::nullopt);
    if (!key) return std::cerr << key.error().chained_text() << "\n", 1;
    const std::string key_text = read_file(key->private_key);

    std::cout << "starting " << most << " sshd machines…" << std::endl;
    std::vector<std::unique_ptr<SshdFixture>> servers;
    std::set<pid_t> machine_pids;
    for (std::size_t i = 0; i < most; ++i) {
        installer_tests::SshdOptions options;
        options.address = fmt::format("127.0.{}.{}", 2 + i / 250, 1 + i % 250);
        options.authorized_keys = {key->public_line};
        if (scripted) {
            options.forced_command = installer_tests::scripted_forced_command(
                {{std::string(vm::resource_command), "8\n16384000\n107374182400\n", "", 0}});
        }
        auto server = SshdFixture::start(std::move(options));
        if (!server) return std::cerr << server.error().chained_text() << "\n", 1;
        // It has not accepted a login yet: every process it starts for one
        // inherits the place.
        if (machine_cores && !pin_process(server->pid(), *machine_cores)) {
            return std::cerr << "cannot place sshd " << server->pid() << " on its cores\n", 1;
        }
        machine_pids.insert(server->pid());
        servers.push_back(std::make_unique<SshdFixture>(std::move(*server)));
    }

    vm::ProbeSettings settings{installer_commons::remote::ssh::HostKeyPolicy::in_state_dir(dir->path())};
    // First contact records every host key; the timed runs verify them.
    if (probe(servers, most, key_text, settings) < 0) return std::cerr << "warm-up probe failed\n", 1;

    std::cout << "CPU: only the processes this benchmark starts; the probe's per probe of all the machines, "
                 "Ansible's per run; sshd cpu: the stand-in machines' while the client to its left ran\n";
    std::cout << fmt::format("{:>9} {:>10} {:>14} {:>17} {:>13} {:>12} {:>16} {:>13} {:>9}\n", "machines", "probe (s)",
                             "probe cpu (s)", "cpu/machine (ms)", "sshd cpu (s)", "ansible (s)", "ansible cpu (s)",
                             "sshd cpu (s)", "speed-up");
    double one = -1;
    for (auto n : sizes) {
        std::vector<double> runs;
        // Reading the process table costs this process CPU too: outside
        // the probe's own count.
        const TreeCpu trees_before = tree_cpu(machine_pids);
        const double cpu_before = own_cpu();
        for (int r = 0; r < repeats; ++r) {
            double took = probe(servers, n, key_text, settings);
            if (took < 0) return std::cerr << "probe of " << n << " machines failed\n", 1;
            runs.push_back(took);
        }
        double probe_time = median(runs);
        double probe_cpu = (own_cpu() - cpu_before) / repeats;
        // The servers' processes for the logins just closed end and are
        // reaped (which hands their CPU to their parents' count) a moment
        // after the client is done.
        std::this_thread::sleep_for(settle);
        double probe_sshd_cpu = (tree_cpu(machine_pids).machines - trees_before.machines) / repeats;
        if (n == 1) one = probe_time;
        // A forced command answers every command Ansible sends with the
        // same refusal, so it cannot run there.
        double ansible_time = -1, ansible_cpu = -1, ansible_sshd_cpu = -1;
        if (!scripted) {
            const TreeCpu before = tree_cpu(machine_pids);
            ansible_time = ansible(servers, n, key->private_key, dir->path());
            std::this_thread::sleep_for(settle);
            const TreeCpu after = tree_cpu(machine_pids);
            ansible_cpu = after.clients - before.clients;
            ansible_sshd_cpu = after.machines - before.machines;
        }
        const double cpu_per_machine_ms = probe_cpu * 1000 / static_cast<double>(n);
        std::cout << fmt::format(
            "{:>9} {:>10.3f} {:>14.3f} {:>17.2f} {:>13.3f} {:>12.3f} {:>16.3f} {:>13.3f} {:>8.1f}x\n", n, probe_time,
            probe_cpu, cpu_per_machine_ms, probe_sshd_cpu, ansible_time, ansible_cpu, ansible_sshd_cpu,
            ansible_time > 0 ? ansible_time / probe_time : 0.0);
        if (n == most && one > 0) {
            std::cout << fmt::format("{} machines / 1 machine: {:.2f} (target <= 2)\n", n, probe_time / one);
        }
        if (n == most) {
            std::cout << fmt::format("probe cpu per machine at {} machines: {:.2f} ms (target <= 6)\n", n,
                                     cpu_per_machine_ms);
            if (ansible_time > 0) {
                std::cout << fmt::format(
                    "Ansible / probe at {} machines: {:.1f}x the time (target >= 15), "
                    "{:.1f}x the CPU\n",
                    n, ansible_time / probe_time, ansible_cpu / probe_cpu);
            }
        }
    }
    return 0;
}

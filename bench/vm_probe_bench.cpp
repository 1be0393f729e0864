// How long the resource probe takes for 1, 10 and 50 machines, against the
// same work done by Ansible's ad-hoc shell module at its default forks. Each
// machine is a throwaway sshd on its own loopback address. Run by hand:
//
//   scripts/bench vm_probe_bench [--scripted] [sizes…]      (default 1 10 50)
//
// --scripted has each sshd answer the command from a forced shell script
// with fixed numbers instead of running nproc, awk and df, which takes the
// cost of the command itself out of the stand-in machines (no Ansible run
// then: the forced command refuses everything else).
//
// Targets: 50 machines take no more than twice one machine, at least five
// times less than Ansible, and the probe's own CPU is at most 6 ms per
// machine at 50 machines. All the machines share this computer's cores, so
// their sshd and the command's processes compete with each other as real
// machines would not; "probe cpu" is what the probing side itself spends (the
// installer's threads, not the sshd's) per probe of all the machines, and
// "cpu/machine" the same per machine; "all cpu" is what the whole computer
// spent (probe, sshd and the commands) per probe; with "all cpu" above the
// core count times "probe (s)", the run is bound by the stand-in machines,
// not by the probe. On a shared computer the CPU figures vary less than the
// times: pin the run (taskset) and compare those.

#include "commons/base/files.h"
#include "commons/base/heap_policy.h"
#include "commons/base/log.h"
#include "commons/base/process.h"
#include "commons/remote/probe/vm_cluster.h"
#include "tests/support/sshd_fixture.h"

#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace vm = installer_commons::remote::probe;
namespace base = installer_commons::base;
using installer_tests::SshdFixture;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr int repeats = 3;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// CPU seconds this process (the probing side) has used so far.
double own_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds all processes on this computer have used so far (the probe,
// every sshd and the commands they run), from /proc/stat.
double machine_cpu() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    return (user + nice + system + irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
        .env = {{"ANSIBLE_HOST_KEY_CHECKING", "False"}, {"ANSIBLE_NOCOLOR", "1"}}};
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
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--scripted") scripted = true;
        else sizes.push_back(std::stoul(argv[i]));
    }
    if (sizes.empty()) sizes = {1, 10, 50};
    const std::size_t most = *std::max_element(sizes.begin(), sizes.end());

    auto dir = base::TempDir::create_in_system_temp("vm-probe-bench-");
    if (!dir) return std::cerr << dir.error().chained_text() << "\n", 1;
    auto key = installer_tests::make_test_key(dir->path(), "id_ed25519", "ed25519",
                                              installer_tests::TestKeyForm::openssh, std::nullopt);
    if (!key) return std::cerr << key.error().chained_text() << "\n", 1;
    const std::string key_text = read_file(key->private_key);

    std::cout << "starting " << most << " sshd machines…" << std::endl;
    std::vector<std::unique_ptr<SshdFixture>> servers;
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
        servers.push_back(std::make_unique<SshdFixture>(std::move(*server)));
    }

    vm::ProbeSettings settings{installer_commons::remote::ssh::HostKeyPolicy::in_state_dir(dir->path())};
    // First contact records every host key; the timed runs verify them.
    if (probe(servers, most, key_text, settings) < 0) return std::cerr << "warm-up probe failed\n", 1;

    std::cout << fmt::format("{:>9} {:>10} {:>14} {:>17} {:>12} {:>12} {:>9}\n", "machines", "probe (s)",
                             "probe cpu (s)", "cpu/machine (ms)", "all cpu (s)", "ansible (s)", "speed-up");
    double one = -1;
    for (auto n : sizes) {
        std::vector<double> runs;
        const double cpu_before = own_cpu();
        const double machine_before = machine_cpu();
        for (int r = 0; r < repeats; ++r) {
            double took = probe(servers, n, key_text, settings);
            if (took < 0) return std::cerr << "probe of " << n << " machines failed\n", 1;
            runs.push_back(took);
        }
        double probe_time = median(runs);
        double probe_cpu = (own_cpu() - cpu_before) / repeats;
        double all_cpu = (machine_cpu() - machine_before) / repeats;
        if (n == 1) one = probe_time;
        // A forced command answers every command Ansible sends with the
        // same refusal, so it cannot run there.
        double ansible_time = scripted ? -1 : ansible(servers, n, key->private_key, dir->path());
        const double cpu_per_machine_ms = probe_cpu * 1000 / static_cast<double>(n);
        std::cout << fmt::format("{:>9} {:>10.3f} {:>14.3f} {:>17.2f} {:>12.3f} {:>12.3f} {:>8.1f}x\n", n, probe_time,
                                 probe_cpu, cpu_per_machine_ms, all_cpu, ansible_time,
                                 ansible_time > 0 ? ansible_time / probe_time : 0.0);
        if (n == most && one > 0) {
            std::cout << fmt::format("{} machines / 1 machine: {:.2f} (target <= 2)\n", n, probe_time / one);
        }
        if (n == most) {
            std::cout << fmt::format("probe cpu per machine at {} machines: {:.2f} ms (target <= 6)\n", n,
                                     cpu_per_machine_ms);
        }
    }
    return 0;
}

// What one evaluation of a typical catalog transform costs, and one parse and
// evaluation (the catalog's rendering parses each expression where it uses
// it): field access, the map and filter macros, a function call and string
// concatenation, each over a small `data` shaped like provider values, and
// `in`, `all`, `filter` and list equality over a thousand elements; side
// by side with the JavaScript CEL evaluators on the same expressions and data
// in the same run. Run by hand:
//
//   scripts/bench cel_bench [rounds]      (default 20)
//
// scripts/bench installs the peers (@marcbachmann/cel-js, cel-js) with npm
// into a cache folder outside the tree and names it in CEL_BENCH_PEERS; the
// peers run in one Node process (bench/cel_peers.mjs) that takes turns with
// this one round by round, so a change in the machine's load falls on all of
// them, and on one CPU: the last this process may use (steer it with taskset),
// since the CPUs of a shared machine differ in what else runs on them (the
// first mostly takes the interrupts). Each figure is the fastest batch of
// evaluations over all rounds, per
// evaluation: on a shared machine a batch that other work interrupted says
// nothing about the evaluator. The last line is the smallest ratio over the
// expressions of the fastest peer's time to ours (1 or more: ours is ahead).
//
//   scripts/bench cel_bench --hostile
//
// evaluates instead expressions built to exhaust the evaluator (comparisons of
// shared structures, costly regular expressions, results that share their
// parts) under the default limits and the evaluator's time limit, each in a
// child process of its own, and prints per expression how it ended, its wall
// and CPU time and the peak memory it took above the child's start; and, for
// comparison, an ordinary check of names in any script.

#include "commons/base/heap_policy.h"
#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

namespace cel = installer_commons::platform::cel;
using json = nlohmann::json;

namespace {

struct Case {
    const char* text;
    // The same expression with global functions only, for a peer that has no
    // receiver-style calls; null when `text` has none.
    const char* global_form;
    // How many times fewer evaluations a batch holds: a loop over a thousand
    // elements takes as long as a few hundred of the small cases.
    int batch_divisor = 1;
};

// A thousand elements for the loops: names, numbers and maps like modules.
constexpr int loop_size = 1000;
constexpr int loop_divisor = 40;

constexpr Case cases[] = {
    {"data.issuer.spec.acme.email", nullptr},
    {"data.modules.map(m, m.name)", nullptr},
    {"data.modules.filter(m, m.namespace == 'monitoring').size()",
     "size(data.modules.filter(m, m.namespace == 'monitoring'))"},
    {"data.modules.exists(m, m.name.startsWith('graf'))", "data.modules.exists(m, startsWith(m.name, 'graf'))"},
    {"data.issuer.name + '-' + string(size(data.modules))", nullptr},
    // Loops over a thousand elements, where the charges of the evaluator's
    // bounds fall on every step.
    {"'module-0999' in data.names", nullptr, loop_divisor},
    {"data.numbers.all(x, x < 1000)", nullptr, loop_divisor},
    {"data.services.filter(s, s.namespace == 'monitoring').size()",
     "size(data.services.filter(s, s.namespace == 'monitoring'))", loop_divisor},
    // Two lists alike, not one list with itself: a peer that answers a
    // value's comparison with itself by its identity compares nothing there.
    {"data.names == data.copied_names", nullptr, loop_divisor},
};
constexpr std::size_t case_count = std::size(cases);

// Batches short enough that most run within one time slice of a loaded
// machine, long enough that the clock's own cost is lost in them.
constexpr int eval_batch = 200;
constexpr int parse_batch = 40;
constexpr int batches = 40;

const char* const data_text = R"({
    "issuer": {"name": "letsencrypt", "spec": {"acme": {"email": "ops@example.com"}}},
    "modules": [
        {"name": "keycloak", "namespace": "iam", "version": "1.2.3"},
        {"name": "grafana", "namespace": "monitoring", "version": "9.0.1"},
        {"name": "loki", "namespace": "monitoring", "version": "2.9.0"},
        {"name": "harbor", "namespace": "registry", "version": "1.14.0"}
    ]
})";

using Clock = std::chrono::steady_clock;

template <typename Run>
double fastest_batch(int size, Run run) {
    double best = std::numeric_limits<double>::infinity();
    for (int b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < size; ++i) run();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        best = std::min(best, ns / size);
    }
    return best;
}

// The Node process with the peers, its standard input and output on pipes.
class PeerProcess {
public:
    static std::optional<PeerProcess> start(const std::string& folder) {
        int to_node[2], from_node[2];
        if (::pipe2(to_node, O_CLOEXEC) != 0) return std::nullopt;
        if (::pipe2(from_node, O_CLOEXEC) != 0) {
            ::close(to_node[0]);
            ::close(to_node[1]);
            return std::nullopt;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_node[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_node[1], 1);
        std::string node = "node", script = INSTALLER_BENCH_CEL_PEERS, where = folder;
        char* argv[] = {node.data(), script.data(), where.data(), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_node[0]);
        ::close(from_node[1]);
        if (spawned != 0) {
            ::close(to_node[1]);
            ::close(from_node[0]);
            return std::nullopt;
        }
        return PeerProcess(pid, to_node[1], ::fdopen(from_node[0], "r"));
    }

    PeerProcess(PeerProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          input_(std::exchange(other.input_, -1)),
          output_(std::exchange(other.output_, nullptr)) {}
    PeerProcess& operator=(PeerProcess&&) = delete;

    ~PeerProcess() {
        if (input_ >= 0) ::close(input_);
        if (output_ != nullptr) std::fclose(output_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::optional<json> receive() {
        std::string line;
        for (int c = std::fgetc(output_); c != EOF && c != '\n'; c = std::fgetc(output_))
            line.push_back(static_cast<char>(c));
        auto answer = json::parse(line, nullptr, false);
        if (answer.is_discarded()) return std::nullopt;
        return answer;
    }

private:
    PeerProcess(pid_t pid, int input, std::FILE* output) : pid_(pid), input_(input), output_(output) {}
    pid_t pid_;
    int input_;
    std::FILE* output_;
};

struct Peer {
    std::string name;
    // Fastest per evaluation over all rounds; nothing where the peer cannot
    // evaluate the case.
    std::vector<std::optional<double>> eval, parse_eval;
};

void keep_fastest(std::optional<double>& best, const json& figure) {
    if (!figure.is_number()) return;
    const double ns = figure.get<double>();
    if (!best || ns < *best) best = ns;
}

// Pins this process, and so the Node process it starts, to the last CPU of
// those it may use; nothing when it cannot.
std::optional<int> pin_to_one_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) return std::nullopt;
        return cpu;
    }
    return std::nullopt;
}

std::string cell(const std::optional<double>& ns) { return ns ? fmt::format("{:.1f}", *ns) : "n/a"; }

std::string repeated(std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

// The numbers 0 to n - 1 as a list, so that each element differs.
std::string numbers(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::to_string(i);
    return out + "]";
}

// `levels` levels of lists holding `width` references to the level below.
std::string shared_leaves(int levels, int width) {
    std::string references = "v" + repeated(", v", width - 1);
    std::string expression = "1";
    for (int i = 0; i < levels; ++i) expression = "[" + expression + "].map(v, [" + references + "])[0]";
    return expression;
}

struct HostileCase {
    const char* name;
    std::string expression;
};

std::vector<HostileCase> hostile_cases() {
    const std::string deep = shared_leaves(20, 16);
    const std::string hundred = numbers(100);
    const std::string thousand = "[" + repeated("0,", 999) + "0]";
    return {
        {"2^80 shared leaves ==", deep + " == " + deep},
        {"2^80 shared leaves in", deep + " in [" + deep + "]"},
        {"\\pL{1000} in all() x100", hundred + ".all(x, 'a'.matches(r'\\pL{1000}'))"},
        {"(?i)[\\pL\\pN]{1,50} 100x100",
         hundred + ".all(x, " + hundred + ".all(y, 'a'.matches(r'(?i)[\\pL\\pN]{1,50}')))"},
        {"^[a-z0-9-]+$ 100x100", hundred + ".all(x, " + hundred + ".all(y, 'abc-1'.matches('^[a-z0-9-]+$')))"},
        {"a{1,1000} anew x1000", numbers(1000) + ".map(x, string(x)).all(x, !'a'.matches(x + 'a{1,1000}'))"},
        {"333 Unicode classes", "'a'.matches(r'" + repeated("\\pL", 333) + "')"},
        {"50 kB text x{1000}y", "'" + std::string(50'000, 'x') + "'.matches('x{1000}y')"},
        {"x{1000}y 50 kB text x100", hundred + ".all(x, !'" + std::string(50'000, 'x') + "'.matches('x{1000}y'))"},
        {"(?:.?){1000}b 3 kB 100x100",
         hundred + ".all(x, " + hundred + ".all(y, !'" + std::string(3000, 'a') + "'.matches('(?s)(?:.?){1000}b')))"},
        {"names check x5000", numbers(5000) + ".map(x, 'app-' + string(x) + '.Zoë-Ølaf_namespace').all(n, " +
                                  "n.matches(r'^[\\p{L}\\p{N}._-]{1,63}$'))"},
        {"10^7 shared values", "[" + thousand + "].map(l, " + hundred + ".map(x, " + hundred + ".map(y, l)))[0]"},
        {"10^5 x 10 kB shared text",
         "['" + std::string(10'000, 'x') + "'].map(s, " + thousand + ".map(x, " + hundred + ".map(y, s)))[0]"},
        {"lists made x1000", numbers(1000) + ".map(a, " + thousand + " + [a])"},
    };
}

// One case in a child of its own, so that its peak memory is its own; a case
// the evaluator no longer bounds ends at the child's alarm.
constexpr unsigned hostile_seconds = 30;
// The time limit the installer holds an evaluator's process to.
constexpr std::chrono::seconds evaluator_time_limit{5};

void run_hostile(const HostileCase& c) {
    int answer[2];
    if (::pipe(answer) != 0) return;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        ::alarm(hostile_seconds);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        std::string outcome;
        auto parsed = cel::Expression::parse(c.expression);
        if (!parsed) {
            outcome = "parse: " + cel::to_string(parsed.error().kind);
        } else if (auto value = cel::evaluate(*parsed, cel::Activation(cel::Value::map({})), {}, {},
                                              installer_commons::base::Deadline::after(evaluator_time_limit));
                   !value) {
            outcome = cel::to_string(value.error().kind) + ": " + value.error().message;
        } else if (auto converted = cel::value_to_json(*value); !converted) {
            outcome = "json " + cel::to_string(converted.error().kind) + ": " + converted.error().message;
        } else {
            outcome = "ok, " + std::to_string(converted->dump().size()) + " bytes of JSON";
        }
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        outcome =
            fmt::format("{:6.1f} MB  {}", static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024, outcome);
        if (::write(answer[1], outcome.data(), outcome.size()) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    rusage used{};
    if (pid < 0 || ::wait4(pid, &status, 0, &used) != pid) return;
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000 +
                       static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        outcome = fmt::format("ended by its alarm after {} s", hostile_seconds);
    else if (!WIFEXITED(status)) outcome = fmt::format("died (status {})", status);
    fmt::print("{:<28} {:6} B  wall {:8.1f} ms  cpu {:8.1f} ms  peak {}\n", c.name, c.expression.size(), wall, cpu,
               outcome);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    if (argc > 1 && std::string_view(argv[1]) == "--hostile") {
        for (const HostileCase& c : hostile_cases()) run_hostile(c);
        return 0;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    json data_json = json::parse(data_text);
    const char* const namespaces[] = {"iam", "monitoring", "registry", "storage"};
    for (int i = 0; i < loop_size; ++i) {
        const std::string name = fmt::format("module-{:04}", i);
        data_json["names"].push_back(name);
        data_json["copied_names"].push_back(name);
        data_json["numbers"].push_back(i);
        data_json["services"].push_back(
            {{"name", name}, {"namespace", namespaces[i % std::size(namespaces)]}, {"version", "1.2.3"}});
    }
    auto data = cel::value_from_json(data_json);
    if (!data) return 1;
    const cel::Activation activation(*data);

    std::vector<cel::Expression> parsed;
    std::vector<json> results;
    for (const Case& c : cases) {
        auto expression = cel::Expression::parse(c.text);
        if (!expression) {
            fmt::print(stderr, "{}: {}\n", c.text, expression.error().message);
            return 1;
        }
        auto value = cel::evaluate(*expression, activation);
        auto result = value ? cel::value_to_json(*value) : std::unexpected(value.error());
        if (!result) {
            fmt::print(stderr, "{}: {}\n", c.text, result.error().message);
            return 1;
        }
        parsed.push_back(std::move(*expression));
        results.push_back(std::move(*result));
    }

    if (const auto cpu = pin_to_one_cpu()) fmt::print("cel_bench: ours and the peers on cpu {}\n", *cpu);
    const char* folder = std::getenv("CEL_BENCH_PEERS");
    const bool with_peers = folder != nullptr && *folder != '\0';
    std::optional<PeerProcess> node = with_peers ? PeerProcess::start(folder) : std::nullopt;
    std::vector<Peer> peers;
    if (with_peers) {
        json setup = {{"data", data_json},
                      {"eval_batch", eval_batch},
                      {"parse_batch", parse_batch},
                      {"batches", batches},
                      {"cases", json::array()}};
        for (const Case& c : cases)
            setup["cases"].push_back({{"text", c.text},
                                      {"global_form", c.global_form ? json(c.global_form) : json(nullptr)},
                                      {"batch_divisor", c.batch_divisor}});
        std::optional<json> described;
        if (node && node->send(setup.dump())) described = node->receive();
        if (!described) {
            fmt::print(stderr, "cel_bench: the peers in {} did not start (is node there?)\n", folder);
            return 1;
        }
        for (const json& peer : (*described)["peers"]) {
            const std::string name =
                fmt::format("{} {}", peer["name"].get<std::string>(), peer["version"].get<std::string>());
            for (const json& note : peer["notes"]) fmt::print("{}: {}\n", name, note.get<std::string>());
            // The same work: a peer whose answer differs from ours is not compared.
            for (std::size_t i = 0; i < case_count; ++i)
                if (!peer["results"][i].is_null() && peer["results"][i] != results[i]) {
                    fmt::print(stderr, "cel_bench: {} answers {} for {}, we answer {}\n", name,
                               peer["results"][i].dump(), cases[i].text, results[i].dump());
                    return 1;
                }
            peers.push_back(Peer{name, std::vector<std::optional<double>>(case_count),
                                 std::vector<std::optional<double>>(case_count)});
        }
    } else {
        fmt::print("cel_bench: CEL_BENCH_PEERS names no folder with the peers (scripts/bench installs them)\n");
    }

    std::vector<double> eval(case_count, std::numeric_limits<double>::infinity());
    std::vector<double> parse_eval(case_count, std::numeric_limits<double>::infinity());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < case_count; ++i) {
            eval[i] = std::min(eval[i], fastest_batch(eval_batch / cases[i].batch_divisor, [&] {
                                   if (!cel::evaluate(parsed[i], activation)) std::abort();
                               }));
            parse_eval[i] = std::min(parse_eval[i], fastest_batch(parse_batch / cases[i].batch_divisor, [&] {
                                         auto expression = cel::Expression::parse(cases[i].text);
                                         if (!expression || !cel::evaluate(*expression, activation)) std::abort();
                                     }));
        }
        if (!node) continue;
        std::optional<json> answer;
        if (node->send("round")) answer = node->receive();
        if (!answer) {
            fmt::print(stderr, "cel_bench: the peers stopped answering\n");
            return 1;
        }
        for (std::size_t p = 0; p < peers.size(); ++p)
            for (std::size_t i = 0; i < case_count; ++i) {
                keep_fastest(peers[p].eval[i], (*answer)["eval"][p][i]);
                keep_fastest(peers[p].parse_eval[i], (*answer)["parse_eval"][p][i]);
            }
    }

    fmt::print("ns per evaluation (fastest batch of {} rounds)\n", rounds);
    for (const auto& [title, ours, of_peer] :
         {std::tuple{"eval", &eval, &Peer::eval}, std::tuple{"parse+eval", &parse_eval, &Peer::parse_eval}}) {
        std::string header = fmt::format("{:<60} {:>10}", title, "ours");
        for (const Peer& peer : peers) header += fmt::format(" {:>28}", peer.name);
        fmt::print("{}\n", header);
        for (std::size_t i = 0; i < case_count; ++i) {
            std::string row = fmt::format("{:<60} {:>10.1f}", cases[i].text, (*ours)[i]);
            for (const Peer& peer : peers) row += fmt::format(" {:>28}", cell((peer.*of_peer)[i]));
            fmt::print("{}\n", row);
        }
    }
    if (peers.empty()) return 0;

    // Per expression the fastest peer that evaluates it; over the expressions
    // the one where ours is furthest behind (or least ahead).
    const auto worst_ratio = [&](const std::vector<double>& ours, std::vector<std::optional<double>> Peer::*of_peer) {
        std::optional<double> worst;
        for (std::size_t i = 0; i < case_count; ++i) {
            std::optional<double> fastest_peer;
            for (const Peer& peer : peers)
                if (const auto& ns = (peer.*of_peer)[i]; ns && (!fastest_peer || *ns < *fastest_peer))
                    fastest_peer = ns;
            if (fastest_peer) worst = std::min(worst.value_or(*fastest_peer / ours[i]), *fastest_peer / ours[i]);
        }
        return worst;
    };
    const auto eval_ratio = worst_ratio(eval, &Peer::eval);
    const auto parse_eval_ratio = worst_ratio(parse_eval, &Peer::parse_eval);
    fmt::print("cel vs fastest peer: eval {}x parse+eval {}x\n",
               eval_ratio ? fmt::format("{:.2f}", *eval_ratio) : "n/a",
               parse_eval_ratio ? fmt::format("{:.2f}", *parse_eval_ratio) : "n/a");
    return 0;
}

/*
 * Runs the bridge program as a child process, finds its port and token in the log it writes, and
 * talks to it over HTTP. `wait_listening` has to succeed before `invoke` or `listen`, since both
 * use the port and token it stores. An event stream has a reader thread of its own, which turns
 * the incoming bytes into events under a mutex and wakes the waiting test. The child may be reaped
 * by either wait, and `reaped_` tells the destructor so.
 */
#include "ui/testing/bridge_process.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/spawned_process.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace installer_ui_lib::testing {

using namespace std::chrono_literals;

BridgeProcess::BridgeProcess(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::optional<std::string>>& environment,
                             std::filesystem::path log)
    : log_(std::move(log)) {
    std::vector<std::string> variables;
    // An inherited variable that `environment` names is dropped here, so its old value cannot
    // shadow the new one added below.
    for (char** entry = environ; *entry; ++entry) {
        std::string item(*entry);
        if (!environment.contains(item.substr(0, item.find('=')))) variables.push_back(std::move(item));
    }
    for (const auto& [name, value] : environment)
        if (value) variables.push_back(name + "=" + *value);
    std::vector<char*> envp;
    // Pointers are taken only once `variables` is complete: a growing vector moves its strings and
    // would leave them dangling.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{INSTALLER_BRIDGE};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto pid = installer_tests::spawn_logged(args, envp.data(), log_);
    if (pid) pid_ = *pid;
}

BridgeProcess::~BridgeProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) installer_tests::stop_process(pid_);
}

std::string BridgeProcess::output() const { return installer_tests::read_file(log_); }

bool BridgeProcess::wait_listening() {
    static const std::regex address(R"(BRIDGE_URL http://127\.0\.0\.1:(\d+)/\?bridge-token=([0-9a-zA-Z]+))");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        // `match` points into this string, so it has to be a named variable that outlives the
        // search.
        const std::string text = output();
        if (std::regex_search(text, match, address)) {
            port_ = std::stoi(match[1]);
            token_ = match[2];
            return true;
        }
        int status = 0;
        // This collects the exit status, so a later `wait_exit` answers nothing.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<int> BridgeProcess::wait_exit() {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    reaped_ = true;
    // Death by a signal has no exit code; -1 lies outside the 0 to 255 a normal exit gives.
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::optional<BridgeAnswer> BridgeProcess::invoke(const std::string& command, const nlohmann::json& args,
                                                  std::chrono::seconds limit) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(limit);
    auto response = client.Post("/__bridge/invoke", {{"X-Bridge-Token", token_}},
                                nlohmann::json{{"cmd", command}, {"args", args}}.dump(), "application/json");
    // A command that failed still comes as 200 with `ok` false; other statuses, such as 504 for a
    // command that took too long, give nothing.
    if (!response || response->status != 200) return std::nullopt;
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (!body.is_object() || !body.contains("ok")) return std::nullopt;
    return BridgeAnswer{body["ok"].get<bool>(), body["value"]};
}

// `mutex` guards `connected`, `closing`, `buffer` and `events`, which the reader shares with the
// test's thread.
struct BridgeEventStream::Parts {
    Parts(int port, std::string bridge_token) : client("127.0.0.1", port), token(std::move(bridge_token)) {}
    httplib::Client client;
    std::string token;
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool closing = false;
    std::string buffer;
    std::vector<std::pair<std::string, std::string>> events;
    std::thread reader;
};

BridgeEventStream::BridgeEventStream(int port, std::string token)
    : parts_(std::make_unique<Parts>(port, std::move(token))) {
    auto& p = *parts_;
    // Longer than the bridge's 10 second keepalive, so an idle stream does not time out.
    p.client.set_read_timeout(std::chrono::seconds(30));
    p.reader = std::thread([&p] {
        p.client.Get("/__bridge/events?token=" + p.token, [&p](const char* data, std::size_t size) {
            std::lock_guard lock(p.mutex);
            p.buffer.append(data, size);
            // Network chunks need not match frames: after "data: A\n\ndata: B", A is taken and
            // "data: B" stays buffered until its blank line arrives.
            for (auto end = p.buffer.find("\n\n"); end != std::string::npos; end = p.buffer.find("\n\n")) {
                const std::string frame = p.buffer.substr(0, end);
                p.buffer.erase(0, end + 2);
                // Set before the data check, because the greeting is a comment frame that the next
                // line skips.
                p.connected = true;
                if (!frame.starts_with("data: ")) continue;
                // The ordered type keeps the keys as sent, so the dumped payload can be compared
                // as text.
                auto message = nlohmann::ordered_json::parse(frame.substr(6), nullptr, false);
                if (message.is_discarded()) continue;
                p.events.emplace_back(message["event"].get<std::string>(), message["payload"].dump());
            }
            p.changed.notify_all();
            return !p.closing;
        });
    });
}

BridgeEventStream::~BridgeEventStream() {
    {
        std::lock_guard lock(parts_->mutex);
        parts_->closing = true;
    }
    // Ends a read that is waiting for data; the join must follow before `parts_` goes, as the
    // reader still uses it.
    parts_->client.stop();
    parts_->reader.join();
}

bool BridgeEventStream::wait_connected() {
    std::unique_lock lock(parts_->mutex);
    return parts_->changed.wait_for(lock, 60s, [&] { return parts_->connected; });
}

std::vector<std::pair<std::string, std::string>> BridgeEventStream::wait_for(std::size_t count) {
    std::unique_lock lock(parts_->mutex);
    // A timeout is not reported: the list may then be shorter than `count`, and it can also be
    // longer.
    parts_->changed.wait_for(lock, 60s, [&] { return parts_->events.size() >= count; });
    return parts_->events;
}

// Call `wait_connected` on the result before triggering events: the bridge queues them for a
// stream only once it has subscribed it.
std::unique_ptr<BridgeEventStream> BridgeProcess::listen() {
    return std::make_unique<BridgeEventStream>(port_, token_);
}

}  // namespace installer_ui_lib::testing

#include "ui/testing/bridge_process.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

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
    for (char** entry = environ; *entry; ++entry) {
        std::string item(*entry);
        if (!environment.contains(item.substr(0, item.find('=')))) variables.push_back(std::move(item));
    }
    for (const auto& [name, value] : environment)
        if (value) variables.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{INSTALLER_BRIDGE};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto pid = installer_tests::spawn_logged(args, envp.data(), log_);
    if (pid) pid_ = *pid;
}

BridgeProcess::~BridgeProcess() {
    if (pid_ > 0 && !reaped_) installer_tests::stop_process(pid_);
}

std::string BridgeProcess::output() const { return installer_tests::read_file(log_); }

bool BridgeProcess::wait_listening() {
    static const std::regex address(R"(BRIDGE_URL http://127\.0\.0\.1:(\d+)/\?bridge-token=([0-9a-zA-Z]+))");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        const std::string text = output();
        if (std::regex_search(text, match, address)) {
            port_ = std::stoi(match[1]);
            token_ = match[2];
            return true;
        }
        int status = 0;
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
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::optional<BridgeAnswer> BridgeProcess::invoke(const std::string& command, const nlohmann::json& args,
                                                  std::chrono::seconds limit) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(limit);
    auto response = client.Post("/__bridge/invoke", {{"X-Bridge-Token", token_}},
                                nlohmann::json{{"cmd", command}, {"args", args}}.dump(), "application/json");
    if (!response || response->status != 200) return std::nullopt;
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (!body.is_object() || !body.contains("ok")) return std::nullopt;
    return BridgeAnswer{body["ok"].get<bool>(), body["value"]};
}

}  // namespace installer_ui_lib::testing

#pragma once
// The test bridge program started as the browser tests start it, for tests
// that check its start-up and drive its commands over HTTP.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer_ui_lib::testing {

struct BridgeAnswer {
    bool ok = false;
    nlohmann::json value;
};

// The bridge's event stream, held open as the page holds it.
class BridgeEventStream {
public:
    BridgeEventStream(int port, std::string token);
    // Closes the stream and waits for its reader.
    ~BridgeEventStream();
    BridgeEventStream(const BridgeEventStream&) = delete;
    BridgeEventStream& operator=(const BridgeEventStream&) = delete;

    // True once the bridge greeted the stream (up to a minute).
    bool wait_connected();
    // The events received as (name, payload text), once there are `count` of
    // them or a minute passed.
    std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class BridgeProcess {
public:
    // Starts the bridge with the inherited environment changed by `environment`
    // (an empty optional removes a variable); its output goes to `log`.
    BridgeProcess(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::optional<std::string>>& environment, std::filesystem::path log);
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    // Waits until it listens; false when it exited or took a minute.
    bool wait_listening();
    // The exit code once it ended by itself, waiting up to a minute.
    std::optional<int> wait_exit();
    std::string output() const;

    // One command through the bridge; nothing when the bridge gave no answer.
    std::optional<BridgeAnswer> invoke(const std::string& command,
                                       const nlohmann::json& args = nlohmann::json::object(),
                                       std::chrono::seconds limit = std::chrono::seconds(150));

    // A stream of the bridge's events, open as the page holds it.
    std::unique_ptr<BridgeEventStream> listen();

    int port() const { return port_; }
    const std::string& token() const { return token_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path log_;
    int port_ = 0;
    std::string token_;
};

}  // namespace installer_ui_lib::testing

// The test bridge over a real loopback socket: it takes every message the
// window takes, refuses what the window refuses, and never holds more of a
// body than the window's limit, however the body is sent.

#include "ui/testing/bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "commons/base/owned_fd.h"
#include "ui/shell/asset_store.h"
#include "ui/testing/test_commands.h"

namespace installer_ui_lib::testing {
namespace {

constexpr std::string_view page = "<!doctype html><title>bridge</title>";

class BridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        compressed_ = shell::compress_asset(page);
        entries_ = {{"/index.html", reinterpret_cast<const unsigned char*>(compressed_.data()), compressed_.size()}};
        server_ = std::make_unique<BridgeServer>(
            shell::AssetStore(entries_), [this](shell::CommandCall& call) { return test_commands(call, opener_); },
            dialogs_, opener_, shell::CommandLineMatches(std::unexpected(std::string("none"))));
        port_ = server_->bind_loopback();
        ASSERT_GT(port_, 0);
        listener_ = std::jthread([this] { server_->listen(); });
    }

    void TearDown() override {
        server_->stop();
        listener_ = {};
        join_test_workers();
    }

    httplib::Client client() {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        client.set_write_timeout(60, 0);
        return client;
    }

    httplib::Result post(const std::string& body, const std::string& token,
                         const char* content_type = "application/json") {
        return client().Post("/__bridge/invoke", {{"X-Bridge-Token", token}}, body, content_type);
    }

    // An echo call whose whole body is exactly `size` bytes.
    static constexpr std::string_view echo_frame = R"({"cmd":"test_echo","args":{"text":""}})";
    static std::string echo_of_size(std::size_t size) {
        return R"({"cmd":"test_echo","args":{"text":")" + std::string(size - echo_frame.size(), 'a') + R"("}})";
    }

    std::string compressed_;
    std::vector<shell::EmbeddedAsset> entries_;
    RecordingUrlOpener opener_;
    ScriptedDialogs dialogs_;
    std::unique_ptr<BridgeServer> server_;
    int port_ = -1;
    std::jthread listener_;
};

TEST_F(BridgeServerTest, TakesEveryBodyUpToTheWindowsLimit) {
    // Whatever type a client declares: a form's type once had a limit of its
    // own, far below the window's.
    struct Case {
        std::size_t size;
        const char* content_type;
    };
    const std::vector<Case> cases = {
        {8 * 1024 + 1, "application/json"},
        {8 * 1024 + 1, "application/x-www-form-urlencoded"},
        {8 * 1024 + 1, "text/plain"},
        {shell::max_message_bytes - 1, "application/x-www-form-urlencoded"},
        {shell::max_message_bytes, "application/json"},
    };
    for (const auto& [size, content_type] : cases) {
        SCOPED_TRACE(fmt::format("{} bytes as {}", size, content_type));
        std::string body = echo_of_size(size);
        ASSERT_EQ(body.size(), size);
        auto answer = post(body, server_->token(), content_type);
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        ASSERT_EQ(answer->status, 200);
        // The whole answer, byte for byte: parsing one of 16 MiB again here
        // would cost more than the bridge's own work.
        const std::string expected =
            R"({"ok":true,"value":{"text":")" + std::string(size - echo_frame.size(), 'a') + R"("}})";
        EXPECT_TRUE(answer->body == expected)
            << answer->body.size() << " bytes, starting " << answer->body.substr(0, 80);
    }
}

TEST_F(BridgeServerTest, RefusesWhatTheWindowRefuses) {
    struct Case {
        std::string name;
        std::function<httplib::Result()> send;
        int status;
    };
    const std::string token = server_->token();
    const std::vector<Case> cases = {
        {"no token", [&] { return post(echo_of_size(100), ""); }, 403},
        {"wrong token", [&] { return post(echo_of_size(100), std::string(token.size(), '0')); }, 403},
        {"a declared length past the limit", [&] { return post(echo_of_size(shell::max_message_bytes + 1), token); },
         413},
        {"a call that is not a POST",
         [&] {
             return client().Get("/__bridge/invoke", {{"X-Bridge-Token", token}});
         },
         405},
        {"a POST elsewhere", [&] { return client().Post("/index.html", "x", "text/plain"); }, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.send();
        // A refused body may be cut off while still being sent.
        if (!answer) {
            EXPECT_EQ(c.status, 413) << httplib::to_string(answer.error());
            continue;
        }
        EXPECT_EQ(answer->status, c.status);
    }
    auto after = post(echo_of_size(100), token);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// Writes a chunked body of `total` bytes in 1 MiB chunks until the server
// answers or stops reading; answers how much went out and what came back.
struct ChunkedOutcome {
    std::size_t sent = 0;
    std::string reply;
};

ChunkedOutcome send_chunked(int port, const std::string& token, std::size_t total) {
    ChunkedOutcome outcome;
    installer_commons::base::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return outcome;
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t written = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (written <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    };
    std::string head = fmt::format(
        "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Bridge-Token: {}\r\nContent-Type: "
        "application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
        token);
    const std::size_t chunk_size = 1024 * 1024;
    const std::string chunk = fmt::format("{:x}\r\n", chunk_size) + std::string(chunk_size, 'a') + "\r\n";
    bool open = send_all(head);
    while (open && outcome.sent < total) {
        open = send_all(chunk);
        if (open) outcome.sent += chunk_size;
    }
    if (open) send_all("0\r\n\r\n");
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0) outcome.reply.append(buffer, got);
    return outcome;
}

TEST_F(BridgeServerTest, AChunkedBodyIsReadNoFurtherThanTheLimit) {
    const std::size_t total = 200 * 1024 * 1024;
    auto outcome = send_chunked(port_, server_->token(), total);
    // The server stops reading at the limit and closes: the rest of the body
    // finds the connection gone once the socket buffers (a few MiB) are
    // full. The refusal may be read back, or lost with the connection.
    EXPECT_LT(outcome.sent, shell::max_message_bytes + 32 * 1024 * 1024);
    EXPECT_TRUE(outcome.reply.empty() || outcome.reply.starts_with("HTTP/1.1 413")) << outcome.reply.substr(0, 80);

    auto after = post(echo_of_size(100), server_->token());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace installer_ui_lib::testing

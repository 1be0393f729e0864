#include "ui/testing/bridge_server.h"

#include <fmt/core.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <stop_token>

#include "commons/base/mutex.h"
#include "ui/shell/asset_resolver.h"

namespace installer_ui_lib::testing {
namespace {

namespace base = installer_commons::base;

using namespace std::chrono_literals;

// How long one bridge request waits for its command's answer.
constexpr auto answer_limit = 120s;
// How often an idle event stream sends a comment, which also finds out
// whether the browser is still there.
constexpr auto keepalive = 10s;
// Each event stream holds a worker for as long as it is open.
constexpr std::size_t max_event_streams = 4;
constexpr std::size_t worker_count = 16;

std::string random_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
    return token;
}

constexpr const char* invoke_path = "/__bridge/invoke";

// The body length a request declares; none (a chunked body) reads as 0, a
// length that is not a number as more than any limit.
std::size_t declared_length(const httplib::Request& request) {
    if (!request.has_header("Content-Length")) return 0;
    std::string text = request.get_header_value("Content-Length");
    std::size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::numeric_limits<std::size_t>::max();
    return length;
}

bool same_token(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

// httplib compresses every body it holds that the browser accepts
// compressed, with brotli at its slowest setting: over a second of CPU for
// the page's script on each load, far more for the largest calls. The window
// hands its page over uncompressed, and so does the bridge: a body given as a
// sized content provider goes out as it is.
void set_uncompressed(httplib::Response& response, std::string bytes, const std::string& content_type) {
    if (bytes.empty()) {
        response.set_content(bytes, content_type);
        return;
    }
    auto body = std::make_shared<const std::string>(std::move(bytes));
    response.set_content_provider(body->size(), content_type,
                                  [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sink.write(body->data() + offset, length);
                                  });
}

struct Subscriber {
    base::Mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::string> queue INSTALLER_GUARDED_BY(mutex);
    bool greeted INSTALLER_GUARDED_BY(mutex) = false;
    bool closed INSTALLER_GUARDED_BY(mutex) = false;
};

// Fans each event out to every open event stream.
class EventHub final : public shell::EventSink {
public:
    void deliver(std::string event, std::string payload_json) override {
        std::string frame =
            fmt::format("data: {{\"event\":{},\"payload\":{}}}\n\n", nlohmann::json(event).dump(), payload_json);
        base::MutexLock lock(mutex_);
        for (auto& subscriber : subscribers_) {
            base::MutexLock sub_lock(subscriber->mutex);
            subscriber->queue.push_back(frame);
            subscriber->wake.notify_all();
        }
    }
    // Null when every stream a page may hold is open, so streams never take
    // the workers that calls need.
    std::shared_ptr<Subscriber> add() {
        auto subscriber = std::make_shared<Subscriber>();
        base::MutexLock lock(mutex_);
        if (subscribers_.size() >= max_event_streams) return nullptr;
        subscribers_.push_back(subscriber);
        return subscriber;
    }
    void remove(const std::shared_ptr<Subscriber>& subscriber) {
        base::MutexLock lock(mutex_);
        subscribers_.remove(subscriber);
    }
    void close_all() {
        base::MutexLock lock(mutex_);
        for (auto& subscriber : subscribers_) {
            base::MutexLock sub_lock(subscriber->mutex);
            subscriber->closed = true;
            subscriber->wake.notify_all();
        }
    }

private:
    base::Mutex mutex_;
    std::list<std::shared_ptr<Subscriber>> subscribers_ INSTALLER_GUARDED_BY(mutex_);
};

struct Answer {
    base::Mutex mutex;
    std::condition_variable_any done_signal;
    bool done INSTALLER_GUARDED_BY(mutex) = false;
    bool ok INSTALLER_GUARDED_BY(mutex) = false;
    std::string json INSTALLER_GUARDED_BY(mutex);
};

}  // namespace

struct BridgeServer::Parts {
    Parts(shell::AssetStore store, shell::CommandHandler handler, shell::Dialogs& dialogs, shell::UrlOpener& opener,
          shell::CommandLineMatches command_line)
        : assets(store),
          app(events, dialogs, opener, std::move(command_line)),
          invoker(app, shell::Plugins{true, true}, std::move(handler)) {}

    shell::AssetStore assets;
    EventHub events;
    shell::AppHandle app;
    shell::Invoker invoker;
    httplib::Server server;
    std::string token = random_token();
    // The calls' stop (CommandCall::stop): requested when the bridge stops.
    std::stop_source calls_stop;
};

BridgeServer::BridgeServer(shell::AssetStore assets, shell::CommandHandler handler, shell::Dialogs& dialogs,
                           shell::UrlOpener& opener, shell::CommandLineMatches command_line)
    : parts_(std::make_unique<Parts>(assets, std::move(handler), dialogs, opener, std::move(command_line))) {
    auto& p = *parts_;

    // The token is checked and a declared size bounded before the body is
    // read; the body is then read only as far as the window's own limit, so
    // browser tests can send whatever the window takes and nothing more is
    // ever held. It goes through the window's own path, so browser tests
    // meet the same answers for the same messages. One request per
    // connection: a refused body is never read on as the next request.
    p.server.new_task_queue = [] { return new httplib::ThreadPool(worker_count); };
    p.server.set_keep_alive_max_count(1);
    p.server.set_payload_max_length(shell::max_message_bytes);
    p.server.set_pre_routing_handler([&p](const httplib::Request& request, httplib::Response& response) {
        if (request.path != invoke_path) {
            if (request.method == "GET" || request.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
            response.status = 405;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "POST") response.status = 405;
        else if (!same_token(request.get_header_value("X-Bridge-Token"), p.token)) response.status = 403;
        else if (declared_length(request) > shell::max_message_bytes) response.status = 413;
        else return httplib::Server::HandlerResponse::Unhandled;
        return httplib::Server::HandlerResponse::Handled;
    });
    p.server.Post(invoke_path, [&p](const httplib::Request&, httplib::Response& response,
                                    const httplib::ContentReader& read_body) {
        std::string body;
        bool too_large = false;
        bool complete = read_body([&](const char* data, std::size_t length) {
            if (length > shell::max_message_bytes - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (too_large || !complete) {
            response.status = too_large ? 413 : 400;
            return;
        }
        auto answer = std::make_shared<Answer>();
        p.invoker.invoke_message(
            body,
            [answer](bool ok, std::string json) {
                base::MutexLock lock(answer->mutex);
                answer->done = true;
                answer->ok = ok;
                answer->json = std::move(json);
                answer->done_signal.notify_all();
            },
            p.calls_stop.get_token());
        base::MutexLock lock(answer->mutex);
        if (!answer->done_signal.wait_for(lock, answer_limit,
                                          [&]() INSTALLER_REQUIRES(answer->mutex) { return answer->done; })) {
            response.status = 504;
            return;
        }
        response.set_header("Cache-Control", "no-store");
        set_uncompressed(response,
                         fmt::format("{{\"ok\":{},\"value\":{}}}", answer->ok ? "true" : "false", answer->json),
                         "application/json");
    });

    p.server.Get("/__bridge/events", [&p](const httplib::Request& request, httplib::Response& response) {
        if (!same_token(request.get_param_value("token"), p.token)) {
            response.status = 403;
            return;
        }
        // Subscribed before the stream opens, so an event sent after the
        // page saw the stream open is never missed.
        auto subscriber = p.events.add();
        if (!subscriber) {
            response.status = 503;
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [subscriber](std::size_t, httplib::DataSink& sink) {
                base::MutexLock lock(subscriber->mutex);
                std::string frames;
                if (!subscriber->greeted) {
                    subscriber->greeted = true;
                    frames = ": connected\n\n";
                } else {
                    subscriber->wake.wait_for(lock, keepalive, [&]() INSTALLER_REQUIRES(subscriber->mutex) {
                        return !subscriber->queue.empty() || subscriber->closed;
                    });
                    if (subscriber->closed) {
                        sink.done();
                        return true;
                    }
                    while (!subscriber->queue.empty()) {
                        frames += subscriber->queue.front();
                        subscriber->queue.pop_front();
                    }
                    if (frames.empty()) frames = ": keepalive\n\n";
                }
                lock.unlock();
                return sink.write(frames.data(), frames.size());
            },
            [&p, subscriber](bool) { p.events.remove(subscriber); });
    });

    p.server.Get(".*", [&p](const httplib::Request& request, httplib::Response& response) {
        auto served = shell::resolve_asset(p.assets, request.path);
        if (!served) {
            response.status = 404;
            return;
        }
        response.set_header("Content-Security-Policy", std::string(shell::content_security_policy));
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("Cache-Control", "no-store");
        set_uncompressed(response, std::move(served->bytes), served->content_type);
    });
}

BridgeServer::~BridgeServer() { stop(); }

shell::AppHandle& BridgeServer::app() { return parts_->app; }
int BridgeServer::bind_loopback() { return parts_->server.bind_to_any_port("127.0.0.1"); }
void BridgeServer::listen() { parts_->server.listen_after_bind(); }
void BridgeServer::stop() {
    parts_->calls_stop.request_stop();
    parts_->events.close_all();
    parts_->server.stop();
}
const std::string& BridgeServer::token() const { return parts_->token; }

}  // namespace installer_ui_lib::testing

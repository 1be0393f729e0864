#include "ui/shell/invoker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "commons/base/log.h"
#include "commons/base/mutex.h"

namespace installer_ui_lib::shell {
namespace {

using nlohmann::json;

// Keeps emitted events in order of arrival under a lock, because a command may emit from a worker
// thread while the test waits on its own.
class RecordingEvents final : public EventSink {
public:
    void deliver(std::string event, std::string payload_json) override {
        installer_commons::base::MutexLock lock(mutex_);
        delivered_.emplace_back(std::move(event), std::move(payload_json));
        changed_.notify_all();
    }
    std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
        installer_commons::base::MutexLock lock(mutex_);
        // Gives up after ten seconds and returns whatever has arrived, so a caller must check the
        // size before indexing the result.
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&]() INSTALLER_REQUIRES(mutex_) { return delivered_.size() >= count; });
        return delivered_;
    }

private:
    installer_commons::base::Mutex mutex_;
    // The _any variant is needed because the lock passed to it is the project's MutexLock, not a
    // std::unique_lock.
    std::condition_variable_any changed_;
    std::vector<std::pair<std::string, std::string>> delivered_ INSTALLER_GUARDED_BY(mutex_);
};

// Records the last request of each kind and responds without a user: opening yields one fixed
// path, saving reports a cancel.
class FakeDialogs final : public Dialogs {
public:
    std::vector<std::string> open_files(const OpenFileRequest& request) override {
        last_open = request;
        return {"/home/operator/config.yaml"};
    }
    void save_file(const SaveFileRequest& request, SaveFileReply reply) override {
        last_save = request;
        // Answers before save_file returns, so the test helper call() can be used for the save
        // command too.
        reply.answer(SaveFileAnswer::cancelled());
    }
    void message(const MessageRequest& request) override { last_message = request.message; }
    OpenFileRequest last_open;
    SaveFileRequest last_save;
    std::string last_message;
};

class FakeOpener final : public UrlOpener {
public:
    installer_commons::base::Status open_url(std::string_view url) override {
        opened.emplace_back(url);
        // An empty Status stands for success here, which the invoker turns into a null answer.
        return {};
    }
    std::vector<std::string> opened;
};

// The count lets a test notice a call that was answered twice or not at all, which the last stored
// answer alone would hide.
struct Answer {
    bool ok = false;
    std::string json;
    int count = 0;
};

class InvokerTest : public ::testing::Test {
protected:
    // Fits only commands that answer before invoke returns: the callback writes to a local
    // variable, and a later answer would find it gone. Tests with a worker thread call invoke
    // directly.
    Answer call(Invoker& invoker, const std::string& name, const std::string& payload = "{}") {
        Answer answer;
        invoker.invoke(name, payload, [&answer](bool ok, std::string text) {
            answer.ok = ok;
            answer.json = std::move(text);
            ++answer.count;
        });
        return answer;
    }

    RecordingEvents events;
    FakeDialogs dialogs;
    FakeOpener opener;
    // Declared after the three fakes it is built from, so that it is constructed after them and
    // destroyed before them.
    AppHandle app{events, dialogs, opener, CommandLineValues{}};
};

TEST_F(InvokerTest, HandledCommandsAnswerAndUnknownOnesAreNotFound) {
    Invoker invoker(app, Plugins{}, [](CommandCall& call) {
        // Returning false tells the invoker that the command is not handled, which leads to the
        // "not found" rejection.
        if (call.name != "greet") return false;
        call.reply.resolve("Hello, " + call.payload->value("name", std::string()) + "!");
        return true;
    });
    auto greeted = call(invoker, "greet", R"({"name":"Ada"})");
    EXPECT_TRUE(greeted.ok);
    EXPECT_EQ(greeted.json, R"("Hello, Ada!")");
    EXPECT_EQ(greeted.count, 1);
    // Names must match exactly: a different case, a trailing space, a longer word and an empty
    // name are all unknown.
    for (const std::string name : {"Greet", "greet ", "greets", ""}) {
        auto unknown = call(invoker, name);
        EXPECT_FALSE(unknown.ok);
        EXPECT_EQ(unknown.json, json("Command " + name + " not found").dump());
        EXPECT_EQ(unknown.count, 1);
    }
}

TEST_F(InvokerTest, AReplyDroppedUnansweredRejectsOnce) {
    Invoker invoker(app, Plugins{}, [](CommandCall& call) {
        // The local Reply is destroyed as the handler returns, and that produces the rejection.
        // Returning true keeps the invoker from adding a "not found" of its own.
        Reply taken = std::move(call.reply);  // and lost
        return true;
    });
    auto answer = call(invoker, "lost");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("command dropped without an answer")");
    // The emptied call.reply must not answer a second time when the call itself goes away.
    EXPECT_EQ(answer.count, 1);
}

TEST_F(InvokerTest, ATaskAnswersLaterAndEmitsFromItsThread) {
    std::jthread worker;
    Invoker invoker(app, Plugins{}, [&worker](CommandCall& call) {
        // Takes the reply and the app pointer out of the call instead of capturing the call, which
        // is a local of invoke and is gone once that returns.
        worker = std::jthread([reply = std::move(call.reply), app = call.app]() mutable {
            app->emit("install-progress", json{{"id", "vm"}, {"status", "started"}});
            reply.resolve(nullptr);
        });
        return true;
    });
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> answer;
    // Runs on the worker thread, so the answer is written under the mutex and announced through
    // the condition variable.
    invoker.invoke("install", "{}", [&](bool, std::string text) {
        std::lock_guard lock(mutex);
        answer = std::move(text);
        done.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
    }
    // After the join no other thread can touch the answer, so it is read below without the lock.
    worker.join();
    EXPECT_EQ(*answer, "null");
    auto delivered = events.wait_for(1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, "install-progress");
    // Compares parsed values, so the order of the keys in the delivered text does not matter.
    EXPECT_EQ(json::parse(delivered[0].second), (json{{"id", "vm"}, {"status", "started"}}));
}

TEST_F(InvokerTest, BuiltInsAnswerOnlyForRegisteredPlugins) {
    // Neither plugins nor a handler: a built-in name must then be rejected like an unknown one,
    // and the opener must stay untouched.
    Invoker bare(app, Plugins{}, nullptr);
    EXPECT_EQ(call(bare, "opener.open_url", R"({"url":"https://x.invalid"})").json,
              R"("Command opener.open_url not found")");
    EXPECT_TRUE(opener.opened.empty());

    Invoker full(app, Plugins{true, true}, nullptr);
    EXPECT_TRUE(call(full, "opener.open_url", R"({"url":"https://x.invalid"})").ok);
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://x.invalid"});

    // The request does not set multiple, so the single path comes back as a plain string and not
    // as an array.
    auto opened =
        call(full, "dialog.open", R"({"title":"Import","filters":[{"name":"YAML","extensions":["yaml","yml"]}]})");
    EXPECT_EQ(opened.json, R"("/home/operator/config.yaml")");
    EXPECT_EQ(dialogs.last_open.title, "Import");
    ASSERT_EQ(dialogs.last_open.filters.size(), 1u);
    EXPECT_EQ(dialogs.last_open.filters[0].extensions, (std::vector<std::string>{"yaml", "yml"}));

    // Null because the fake cancels. The line after it checks that defaultPath arrives as the
    // proposed name.
    EXPECT_EQ(call(full, "dialog.save", R"({"title":"Export configuration","defaultPath":"config.yaml"})").json,
              "null");
    EXPECT_EQ(dialogs.last_save.proposed_name, "config.yaml");

    EXPECT_TRUE(call(full, "dialog.message", R"({"message":"<b>not html</b>"})").ok);
    EXPECT_EQ(dialogs.last_message, "<b>not html</b>");
}

TEST_F(InvokerTest, ThePagesEventsReachTheirListenerWithThePagesStopAndNeverTheHandler) {
    bool handled = false;
    // The assignment is also the return value: the handler would claim whatever reached it and
    // leave a trace in handled.
    Invoker invoker(app, Plugins{}, [&](CommandCall&) { return handled = true; });
    std::vector<json> heard;
    std::stop_token heard_stop;
    app.listen_to_page("window-file-drop-zone", [&](const json& payload, std::stop_token page) {
        heard.push_back(payload);
        heard_stop = std::move(page);
    });
    std::stop_source page;
    Answer answer;
    // Calls invoke directly because the call() helper passes no stop token.
    invoker.invoke(
        "event.emit", R"({"event":"window-file-drop-zone","payload":{"enabled":true}})",
        [&answer](bool ok, std::string text) {
            answer = {ok, std::move(text), answer.count + 1};
        },
        page.get_token());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    ASSERT_EQ(heard, (std::vector<json>{json{{"enabled", true}}}));
    // The stop is requested after the event was delivered, which shows that the listener holds a
    // live token of the page and not a snapshot.
    page.request_stop();
    EXPECT_TRUE(heard_stop.stop_requested());

    // An event no one hears, or one without a name, is answered all the same.
    EXPECT_EQ(call(invoker, "event.emit", R"({"event":"other","payload":1})").json, "null");
    // An array payload has no event name: the name reads as empty and the value as null, and the
    // answer is still null.
    EXPECT_EQ(call(invoker, "event.emit", R"([1])").json, "null");
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_FALSE(handled);
}

TEST_F(InvokerTest, ArgumentsThatAreNotJsonAreRejected) {
    bool reached = false;
    Invoker invoker(app, Plugins{}, [&](CommandCall&) { return reached = true; });
    auto answer = call(invoker, "install", "{not json");
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(reached);
}

TEST_F(InvokerTest, AHandlerThatThrowsIsRejectedWithItsText) {
    Invoker invoker(app, Plugins{}, [](CommandCall& call) {
        // Reading a wrongly typed argument throws from inside the handler.
        auto count = call.payload->at("count").get<int>();
        call.reply.resolve(count);
        return true;
    });
    // The word "three" makes get<int> throw a type error, whose text must reach the page.
    auto answer = call(invoker, "count", R"({"count":"three"})");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("type must be number"), std::string::npos) << answer.json;
    EXPECT_EQ(answer.count, 1);

    // Throws something that is not a std::exception, so there is no text to pass on and the
    // rejection names just the command.
    Invoker odd(app, Plugins{}, [](CommandCall&) -> bool { throw 42; });
    auto unknown = call(odd, "odd");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.json, R"("Command odd failed")");
}

TEST_F(InvokerTest, MalformedAndUnboundedMessagesAreRejectedWithAReason) {
    bool reached = false;
    Invoker invoker(app, Plugins{}, [&](CommandCall& call) {
        reached = true;
        call.reply.resolve(nullptr);
        return true;
    });
    auto send = [&](std::string_view message) {
        Answer answer;
        invoker.invoke_message(message, [&answer](bool ok, std::string text) {
            answer.ok = ok;
            answer.json = std::move(text);
            ++answer.count;
        });
        return answer;
    };
    // With a limit of 256 this nests 257 arrays, one too many even when sent alone as a payload.
    const std::string deep = std::string(max_message_depth + 1, '[') + std::string(max_message_depth + 1, ']');
    // Makes 255 arrays; the message object around them is the 256th level, so the whole is exactly
    // at the limit.
    const std::string at_limit = std::string(max_message_depth - 1, '[') + std::string(max_message_depth - 1, ']');
    // The string value alone fills the byte limit, so the rest of the message pushes it over.
    const std::string huge = R"({"cmd":"x","args":")" + std::string(max_message_bytes, 'a') + "\"}";
    struct Case {
        std::string message;
        std::string reason;  // empty when the command is reached
    };
    // The first cases hold lone surrogate escapes and a byte that is not valid UTF-8, which the
    // parser refuses. The one with 300 brackets inside a string must pass, because brackets in
    // text are not nesting.
    const std::vector<Case> cases = {
        {R"({"cmd":"x","args":{"text":"\ud800"}})", "malformed message"},
        {R"({"cmd":"\udc00x","args":{}})", "malformed message"},
        {"{\"cmd\":\"x\",\"args\":\"\xff\"}", "malformed message"},
        {R"({"args":{}})", "malformed message: no command name"},
        {R"({"cmd":7})", "malformed message: no command name"},
        {"[]", "malformed message: no command name"},
        {"", "malformed message"},
        {R"({"cmd":"x","args":)" + deep + "}", "message refused: nested deeper than 256 levels"},
        {huge, "message refused"},
        {R"({"cmd":"x","args":")" + std::string(300, '[') + R"("})", ""},
        {R"({"cmd":"x","args":)" + at_limit + "}", ""},
        {R"({"cmd":"x"})", ""},
    };
    for (const auto& c : cases) {
        reached = false;
        auto answer = send(c.message);
        // Cut to 80 characters, since one of the messages is larger than 16 MiB.
        SCOPED_TRACE(c.message.substr(0, 80));
        EXPECT_EQ(answer.count, 1);
        if (c.reason.empty()) {
            EXPECT_TRUE(answer.ok) << answer.json;
            EXPECT_TRUE(reached);
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_FALSE(reached);
            // The answer is a JSON string, so it is decoded first. A prefix is compared because
            // parser details or byte counts may follow the reason.
            EXPECT_TRUE(json::parse(answer.json).get<std::string>().starts_with(c.reason)) << answer.json;
        }
    }
    // Arguments handed on their own are held to the same bounds.
    EXPECT_EQ(call(invoker, "x", deep).json, R"("message refused: nested deeper than 256 levels")");
}

TEST_F(InvokerTest, AMalformedMessageIsLoggedWithItsCommandNameButNoArgument) {
    Invoker invoker(app, Plugins{}, [](CommandCall&) { return true; });
    struct Case {
        std::string message;
        std::string logged;  // what the warning says after "Refused a malformed bridge message "
    };
    // The first four put cmd ahead of the fault, so the name is recovered. In the rest it cannot
    // be: the fault comes before cmd, lies within the name itself, or the only cmd is nested
    // inside args.
    const std::vector<Case> cases = {
        {R"({"cmd":"install","args":{"password":"hunter2-secret\ud800"}})",
         "for command install: not valid JSON at byte"},
        {"{\"cmd\":\"install\",\"args\":{\"password\":\"hunter2-secret\x01\"}}",
         "for command install: not valid JSON at byte"},
        {"{\"cmd\":\"install\",\"args\":{\"password\":\"hunter2-secret\xff\"}}",
         "for command install: not valid JSON at byte"},
        {R"({"cmd":"install","args":{"nested":[{"password":"hunter2-secret"}],"pin":7e99999}})",
         "for command install: a number out of range"},
        {R"({"args":{"password":"hunter2-secret\ud800"},"cmd":"install"})", "for command (unknown): not valid JSON"},
        {R"({"cmd":"in\udc00stall","args":{"password":"hunter2-secret"}})", "for command (unknown): not valid JSON"},
        {R"({"args":{"cmd":"inner"},"password":"hunter2-secret)", "for command (unknown): not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Created anew for each message, so that exactly one matching record is expected per case.
        installer_commons::base::log::CaptureSink capture;
        bool rejected = false;
        invoker.invoke_message(c.message, [&](bool ok, std::string) { rejected = !ok; });
        EXPECT_TRUE(rejected);
        auto records = capture.matching("Refused a malformed bridge message");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].text.find(c.logged), std::string::npos) << records[0].text;
        // Looks through all captured records, not just the warning, and for the start of the
        // password, so that a partial quotation is caught too.
        for (const auto& record : capture.records()) {
            EXPECT_EQ(record.text.find("hunter2"), std::string::npos) << record.text;
            EXPECT_EQ(record.text.find("7e99999"), std::string::npos) << record.text;
        }
    }
}

TEST_F(InvokerTest, ManagedStateKeepsTheFirstValuePerType) {
    struct UpdateCheckSettings {
        bool ignore_update;
    };
    EXPECT_EQ(app.state<UpdateCheckSettings>(), nullptr);
    EXPECT_TRUE(app.manage(UpdateCheckSettings{true}));
    // The second value of the same type is refused with false and must leave the first in place,
    // as the last line confirms.
    EXPECT_FALSE(app.manage(UpdateCheckSettings{false}));
    ASSERT_NE(app.state<UpdateCheckSettings>(), nullptr);
    EXPECT_TRUE(app.state<UpdateCheckSettings>()->ignore_update);
}

}  // namespace
}  // namespace installer_ui_lib::shell

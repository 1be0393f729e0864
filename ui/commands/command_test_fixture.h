#pragma once
// Calls to the application's commands as the page makes them: through the
// invoker and the dispatcher, over a test application handle, waiting for the
// one answer, which may come from any thread.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "ui/command_dispatcher.h"
#include "ui/shell/invoker.h"
#include "ui/test_app.h"

namespace installer_ui_lib::testing {

class CommandTest : public ::testing::Test {
protected:
    Answer invoke(const std::string& name, const nlohmann::json& payload = nlohmann::json::object()) {
        return wait_for(name, [&](shell::AnswerSink sink) { invoker.invoke(name, payload.dump(), std::move(sink)); });
    }

    // A call whose payload no page could send (the invoker parses text).
    Answer call_directly(const std::string& name, nlohmann::json payload) {
        return wait_for(name, [&](shell::AnswerSink sink) {
            shell::CommandCall call{name, std::make_shared<const nlohmann::json>(std::move(payload)),
                                    shell::Reply(std::move(sink)), &test_app.app};
            if (!command_dispatcher(call)) ADD_FAILURE() << name << " is not a command";
        });
    }

    TestApp test_app;
    shell::Invoker invoker{test_app.app, shell::Plugins{}, command_dispatcher};

private:
    template <typename Send>
    Answer wait_for(const std::string& name, Send&& send) {
        AnswerBox box;
        send(box.sink());
        auto answer = box.wait(std::chrono::seconds(120));
        EXPECT_TRUE(answer.has_value()) << name << " was not answered";
        EXPECT_EQ(box.count(), 1) << name;
        return answer.value_or(Answer{false, "no answer"});
    }
};

}  // namespace installer_ui_lib::testing

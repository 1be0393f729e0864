#pragma once
// A command's answer as the page receives it, for tests that check the JSON
// text as written (member order included) rather than its parsed value.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ui/command_dispatcher.h"
#include "ui/shell/invoker.h"
#include "ui/test_app.h"

namespace installer_ui_lib::testing {

struct RawAnswer {
    bool ok = false;
    std::string json;
};

// Invokes the command through the dispatcher and waits for its answer.
inline RawAnswer invoke_raw(shell::AppHandle& app, std::string_view command, const nlohmann::json& payload,
                            std::stop_token stop = {}) {
    AnswerBox box;
    std::optional<RawAnswer> raw;
    installer_commons::base::Mutex mutex;
    shell::AnswerSink sink = box.sink();
    shell::Invoker invoker{app, shell::Plugins{}, command_dispatcher};
    invoker.invoke(
        std::string(command), payload.dump(),
        [&](bool ok, std::string text) {
            {
                installer_commons::base::MutexLock lock(mutex);
                raw = RawAnswer{ok, text};
            }
            sink(ok, std::move(text));
        },
        std::move(stop));
    EXPECT_TRUE(box.wait().has_value()) << command << " was not answered";
    installer_commons::base::MutexLock lock(mutex);
    return raw.value_or(RawAnswer{false, "no answer"});
}

}  // namespace installer_ui_lib::testing

/*
 * Checks how progress events become JSON text and what a sink does when its emitter refuses them.
 * The payload cases call progress_payload directly and compare whole strings, so key order and
 * compact spacing count as much as the values. The delivery case puts a failing emitter behind a
 * real sink and reads the captured log, since the sink's emit returns nothing to check.
 */
#include "commons/engine/core/frontend_progress_sink.h"

#include <gtest/gtest.h>

#include "commons/base/log.h"

namespace installer_commons::engine {
namespace {

TEST(FrontendProgressSink, PayloadHoldsOnlyTheFieldsThatAreSetInFixedOrder) {
    struct Case {
        ProgressEvent event;
        std::string payload;
    };
    // A weight of 0 still appears in the payload, because the optional is tested for presence and
    // not for its value. In the last case the single byte ff becomes ef bf bd, the UTF-8 form of
    // the replacement character U+FFFD.
    const Case cases[] = {
        {{.id = "vm", .name = "Provision", .status = ProgressStatus::pending, .weight = 90},
         R"({"id":"vm","name":"Provision","status":"pending","weight":90})"},
        {{.id = "vm", .name = "Provision", .status = ProgressStatus::failed, .error = "boom", .detail = "boom: cause"},
         R"({"id":"vm","name":"Provision","status":"failed","error":"boom","detail":"boom: cause"})"},
        {{.id = "k", .name = "K", .status = ProgressStatus::completed, .weight = 0},
         R"({"id":"k","name":"K","status":"completed","weight":0})"},
        {{.id = "s", .name = "S", .status = ProgressStatus::skipped}, R"({"id":"s","name":"S","status":"skipped"})"},
        {{.id = "q\"\\", .name = "tab\there\x01", .status = ProgressStatus::started, .detail = "line\nnext"},
         R"({"id":"q\"\\","name":"tab\there\u0001","status":"started","detail":"line\nnext"})"},
        // Bytes that are not UTF-8 (a machine's output) do not lose the event.
        {{.id = "x", .name = "bad \xff byte", .status = ProgressStatus::started},
         "{\"id\":\"x\",\"name\":\"bad \xef\xbf\xbd byte\",\"status\":\"started\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_payload(c.event), c.payload);
}

class FailingEmitter final : public EventEmitter {
public:
    base::Status emit(std::string_view, std::string_view) override {
        ++calls;
        return std::unexpected(base::Error("window closed"));
    }
    int calls = 0;
};

TEST(FrontendProgressSink, FailedDeliveryIsLoggedAndDropped) {
    // The test keeps its own share of the emitter so that it can read the call count after the
    // sink has used it.
    auto emitter = std::make_shared<FailingEmitter>();
    FrontendProgressSink sink(emitter);
    base::log::CaptureSink logs;
    sink.emit({.id = "vm", .name = "Provision", .status = ProgressStatus::started});
    sink.emit({.id = "vm", .name = "Provision", .status = ProgressStatus::completed});
    // Two calls show that the first failure does not stop the sink from trying the next event.
    EXPECT_EQ(emitter->calls, 2);
    const auto records = logs.matching("Failed to emit `install-progress` event: window closed");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, base::log::Level::warn);
    EXPECT_EQ(records[0].target, "installer_ui_lib::progress");
}

}  // namespace
}  // namespace installer_commons::engine

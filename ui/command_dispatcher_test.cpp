/*
 * Drives the command table, the dispatcher and the installer's waiting line. Calls by name go
 * through a shell::Invoker that hands them to command_dispatcher, and an AnswerBox collects the
 * reply, which may come from another thread. The tests about the lock skip the invoker and pass
 * calls made by hand to start_task and with_installer_lock. A test whose work is to run under the
 * lock must call manage_installer first, or the call is rejected.
 */
#include "ui/command_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <numeric>
#include <set>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/store/file_store.h"
#include "ui/app_setup.h"
#include "ui/command_tasks.h"
#include "ui/shell/invoker.h"
#include "ui/test_app.h"

namespace installer_ui_lib {
namespace {

namespace base = installer_commons::base;
namespace engine = installer_commons::engine;
using nlohmann::json;
using testing::Answer;
using testing::rejected;
using testing::resolved;

class DispatcherTest : public ::testing::Test {
protected:
    // The answer to one call, as the page would receive it.
    Answer invoke(const std::string& name, const json& payload = json::object()) {
        testing::AnswerBox box;
        invoker.invoke(name, payload.dump(), box.sink());
        auto answer = box.wait();
        // Not an ASSERT, which cannot be used in a function that returns a value; the fallback
        // answer below then makes the caller's comparison fail too.
        EXPECT_TRUE(answer.has_value()) << name << " was not answered";
        EXPECT_EQ(box.count(), 1) << name;
        return answer.value_or(Answer{false, "no answer"});
    }

    // Manages an installer without executors over a state directory of its own.
    std::shared_ptr<engine::SharedInstaller> manage_installer() {
        auto shared = std::make_shared<engine::SharedInstaller>(
            engine::Installer(engine::Context(installer_commons::config::Config{}, state.path().string()), {},
                              std::make_shared<engine::store::FileStore>(state.path().string()),
                              std::make_shared<engine::telemetry::TelemetryCollector>()));
        // The app gets one reference and the test the other, so the test can take the same lock
        // that the calls wait for.
        test_app.app.manage(ManagedInstaller{shared});
        return shared;
    }

    // The name need not be in the command table, because the tests hand the work over themselves.
    shell::CommandCall call_to(std::string name, shell::AnswerSink sink) {
        return {std::move(name), std::make_shared<const json>(json::object()), shell::Reply(std::move(sink)),
                &test_app.app};
    }

    base::TempDir state = base::TempDir::create("dispatcher-state-").value();
    testing::TestApp test_app;
    shell::Invoker invoker{test_app.app, shell::Plugins{}, command_dispatcher};
};

// Written out again rather than taken from command_table, so a command that is dropped or renamed
// there makes a test fail.
const std::vector<std::string> command_names = {
    "greet",
    "install",
    "get_config",
    "check_updates",
    "send_telemetry",
    "download_config",
    "get_system_locales",
    "get_available_modules",
    "get_installed_modules",
    "first_time_installation",
    "fetch_openstack_metadata",
    "fetch_vm_cluster_resources",
    "validate_cert_manager_data",
    "validate_deployment_domain",
    "validate_smtp_client_values",
    "validate_ssh_private_key_path",
};

TEST_F(DispatcherTest, EveryNameReachesItsOwnEntryAndNoOtherNameIsHandled) {
    // Equal counts, with each listed name found below, rule out an extra entry in the table.
    ASSERT_EQ(command_table().size(), command_names.size());
    // Collects the entry functions; a function that served two names would leave the set smaller
    // than the list.
    std::set<void (*)(shell::CommandCall&)> entries;
    for (const auto& name : command_names) {
        const CommandTableEntry* entry = find_command(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->name, name);
        EXPECT_EQ(entry->runs,
                  name == "greet" || name == "get_system_locales" ? CommandRuns::main_thread : CommandRuns::task)
            << name;
        entries.insert(entry->entry);
    }
    EXPECT_EQ(entries.size(), command_names.size());

    // The lookup skips shorter names and stops at the first longer one: get_confi has 9
    // characters, so it passes install with 7 and ends at get_config with 10. The empty name ends
    // at greet, and the longest stranger passes the whole table. The last one needs its length of
    // 6 given, or the text would end at the zero byte and be greet.
    const std::vector<std::string> strangers = {
        "Greet",
        "GET_CONFIG",
        "greet ",
        " greet",
        "install\n",
        "greets",
        "get_configs",
        "get_confi",
        "get_available_module",
        "validate_ssh_private_key_paths",
        "",
        "opener.open_url",
        std::string("greet\0", 6),
    };
    for (const auto& name : strangers) {
        EXPECT_EQ(find_command(name), nullptr) << json(name).dump();
        EXPECT_EQ(invoke(name), rejected("Command " + name + " not found")) << json(name).dump();
    }
}

TEST_F(DispatcherTest, GreetAnswersOnTheSpotOrRejectsItsArgument) {
    struct Case {
        json payload;
        Answer answer;
    };
    const std::vector<Case> cases = {
        {{{"name", "Ada"}}, resolved("Hello, Ada! You've been greeted from C++!")},
        {{{"name", ""}, {"other", 1}}, resolved("Hello, ! You've been greeted from C++!")},
        {json::object(), rejected("invalid args `name` for command `greet`: command greet missing required key name")},
        {{{"name", 42}}, rejected("invalid args `name` for command `greet`: invalid type: number, expected a string")},
    };
    for (const auto& c : cases) {
        // Answered before the invoker returns: no task was started.
        testing::AnswerBox box;
        // Calls the invoker directly instead of through invoke, which would wait for the answer
        // and so hide a late one.
        invoker.invoke("greet", c.payload.dump(), box.sink());
        EXPECT_EQ(box.count(), 1) << c.payload.dump();
        EXPECT_EQ(box.wait(std::chrono::seconds(0)), c.answer) << c.payload.dump();
    }
}

TEST_F(DispatcherTest, SystemLocalesComeFromTheLocaleEnvironmentAndNeverFail) {
    // Before setup the program's record is the empty one.
    EXPECT_EQ(invoke("get_system_locales"), resolved(json::array()));
    // de_CH stands in LANGUAGE and again in LANG, but the answer lists de-CH once, and the C value
    // adds nothing.
    test_app.app.manage(
        installer_commons::base::Environment{{"LANGUAGE", "de_CH:fr"}, {"LC_MESSAGES", "C"}, {"LANG", "de_CH.UTF-8"}});
    EXPECT_EQ(invoke("get_system_locales", {{"ignored", true}}), resolved(json{"de-CH", "fr"}));
}

// An installation holds the lock for its whole run; calls queued behind it
// must not take a worker each, or a few dozen of them would leave none for
// the commands that need no lock.
TEST_F(DispatcherTest, CallsQueuedForTheInstallerHoldNoWorkerAndKeepTheirOrder) {
    auto installer = manage_installer();
    // Held in an optional so that reset can release the lock at a chosen point.
    auto held = std::make_optional(installer->lock());

    constexpr int queued = 300;  // far more than the shared pool's workers
    base::Mutex order_mutex;
    std::vector<int> order;
    // Each box is allocated on its own, so it stays in place while the vector grows.
    std::vector<std::unique_ptr<testing::AnswerBox>> boxes;
    for (int i = 0; i < queued; ++i) {
        boxes.push_back(std::make_unique<testing::AnswerBox>());
        // i is captured by value, since the work runs after the loop has moved on.
        start_task(call_to("locked", boxes.back()->sink()), [&, i](shell::CommandCall& call) {
            with_installer_lock(std::move(call), [&, i](engine::SharedInstaller::Access, shell::CommandCall& locked) {
                {
                    // The number is recorded before the reply, so once all answers are in, order
                    // is complete.
                    base::MutexLock lock(order_mutex);
                    order.push_back(i);
                }
                locked.reply.resolve(i);
            });
        });
        // Tasks run on several workers, so the line's order is the order the
        // calls reach it: each waits for the one before it to be in line.
        const auto deadline = base::Deadline::after(std::chrono::seconds(30));
        while (installer->waiting() < static_cast<std::size_t>(i + 1) && !deadline.expired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(installer->waiting(), static_cast<std::size_t>(i + 1));
    }

    testing::AnswerBox free_call;
    start_task(call_to("free", free_call.sink()), [](shell::CommandCall& call) { call.reply.resolve("free"); });
    // With 300 calls in line, this one is answered only if a worker is left for it. The count of 0
    // then shows that the lock was still held meanwhile.
    EXPECT_EQ(free_call.wait(), resolved("free"));
    EXPECT_EQ(boxes.front()->count(), 0);

    // Releasing the lock lets the line move; box i must then receive the number i.
    held.reset();
    for (int i = 0; i < queued; ++i) EXPECT_EQ(boxes[i]->wait(), resolved(i));
    std::vector<int> expected(queued);
    std::iota(expected.begin(), expected.end(), 0);
    base::MutexLock lock(order_mutex);
    EXPECT_EQ(order, expected);
}

TEST_F(DispatcherTest, ATaskThatFailsOrFindsNoInstallerIsRejectedWithTheReason) {
    testing::AnswerBox no_installer;
    with_installer_lock(call_to("locked", no_installer.sink()),
                        [](engine::SharedInstaller::Access, shell::CommandCall& call) { call.reply.resolve(true); });
    EXPECT_EQ(no_installer.wait(), rejected("state() called before manage() for SharedInstaller"));

    manage_installer();
    testing::AnswerBox throwing;
    with_installer_lock(call_to("locked", throwing.sink()), [](engine::SharedInstaller::Access, shell::CommandCall&) {
        throw std::runtime_error("the work broke");
    });
    EXPECT_EQ(throwing.wait(), rejected("the work broke"));

    // The lock went with the failed work.
    testing::AnswerBox after;
    with_installer_lock(call_to("locked", after.sink()),
                        [](engine::SharedInstaller::Access, shell::CommandCall& call) { call.reply.resolve(true); });
    EXPECT_EQ(after.wait(), resolved(true));
}

}  // namespace
}  // namespace installer_ui_lib

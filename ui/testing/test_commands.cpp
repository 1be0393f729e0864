/*
 * Answers the bridge's test commands and stands in for the browser and the file dialogs.
 * test_commands matches the call's name and settles the reply before it returns, except for the
 * emit command, which hands the reply to a new thread kept in a shared list. The opener guards its
 * record with its own mutex: open_url writes it and test_opened_urls reads it back.
 * join_test_workers empties the thread list and waits for what was in it.
 */
#include "ui/testing/test_commands.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "ui/shell/url_opener.h"

namespace installer_ui_lib::testing {
namespace log = installer_commons::base::log;
namespace {

installer_commons::base::Mutex workers_mutex;
std::vector<std::jthread> workers INSTALLER_GUARDED_BY(workers_mutex);

}  // namespace

installer_commons::base::Status RecordingUrlOpener::open_url(std::string_view url) {
    // A refused address returns before the record is touched, so opened() lists only addresses
    // that passed this check.
    if (!shell::is_openable_url(url)) return installer_commons::base::fail("URL not allowed: " + std::string(url));
    installer_commons::base::MutexLock lock(mutex_);
    opened_.emplace_back(url);
    if (failing_) {
        log::warn("installer_ui_lib::testing", "Failed to open {}: Operation not supported",
                  installer_commons::base::sanitize_for_message(url));
        return installer_commons::base::fail("Failed to open " + std::string(url) + ": Operation not supported");
    }
    return {};
}

void RecordingUrlOpener::fail_as_without_browser() {
    installer_commons::base::MutexLock lock(mutex_);
    failing_ = true;
}

std::vector<std::string> RecordingUrlOpener::opened() const {
    installer_commons::base::MutexLock lock(mutex_);
    return opened_;
}

std::vector<std::string> ScriptedDialogs::open_files(const shell::OpenFileRequest&) {
    if (const char* path = std::getenv("INSTALLER_TEST_OPEN_PATH")) return {path};
    return {};
}

void ScriptedDialogs::save_file(const shell::SaveFileRequest&, shell::SaveFileReply reply) {
    if (const char* path = std::getenv("INSTALLER_TEST_SAVE_PATH")) {
        reply.answer(shell::SaveFileAnswer::chosen_path(path));
    } else {
        reply.answer(shell::SaveFileAnswer::cancelled());
    }
}

void ScriptedDialogs::message(const shell::MessageRequest& request) {
    log::info("installer_ui_lib::testing", "Message dialog: {}", request.message);
}

bool test_commands(shell::CommandCall& call, const RecordingUrlOpener& opener) {
    const auto& payload = *call.payload;
    if (call.name == "test_echo") {
        call.reply.resolve(payload);
        return true;
    }
    if (call.name == "test_reject") {
        // A payload that is no object, or has no "error" key, rejects with JSON null.
        call.reply.reject(payload.is_object() && payload.contains("error") ? payload["error"] : nlohmann::json());
        return true;
    }
    if (call.name == "test_emit_from_worker") {
        std::string event = payload.value("event", std::string("test-event"));
        nlohmann::json data = payload.contains("payload") ? payload["payload"] : nlohmann::json();
        installer_commons::base::MutexLock lock(workers_mutex);
        // The closure owns its copies of event and data and takes over the reply, because this
        // function may return while the thread still runs. After the move, call.reply must not be
        // used here.
        workers.emplace_back([event, data, reply = std::move(call.reply), app = call.app]() mutable {
            app->emit(event, data);
            reply.resolve(nullptr);
        });
        return true;
    }
    if (call.name == "test_opened_urls") {
        call.reply.resolve(opener.opened());
        return true;
    }
    return false;
}

void join_test_workers() {
    std::vector<std::jthread> finished;
    {
        installer_commons::base::MutexLock lock(workers_mutex);
        // A jthread joins in its destructor, so the threads are moved out first and waited for
        // without the mutex, which a concurrent test_emit_from_worker needs to add its own.
        finished.swap(workers);
    }
    finished.clear();
}

}  // namespace installer_ui_lib::testing

#pragma once
// Commands that exist only in test builds, for checking the bridge itself:
//   test_echo {…}                       resolves with its arguments
//   test_reject {error}                 rejects with the value of "error"
//   test_emit_from_worker {event, payload}
//                                       emits the event from a worker thread, then resolves null
//   test_opened_urls                    resolves with the addresses the stand-in opener was given

#include <string>
#include <vector>

#include "commons/base/mutex.h"
#include "ui/shell/app_handle.h"
#include "ui/shell/command.h"

namespace installer_ui_lib::testing {

// Records the addresses instead of opening them; refuses what the real one refuses.
class RecordingUrlOpener final : public shell::UrlOpener {
public:
    installer_commons::base::Status open_url(std::string_view url) override;
    std::vector<std::string> opened() const;
    // From now on, fails as the real one does on a machine without a
    // browser (its one log line and its error), after recording the address.
    void fail_as_without_browser();

private:
    mutable installer_commons::base::Mutex mutex_;
    std::vector<std::string> opened_ INSTALLER_GUARDED_BY(mutex_);
    bool failing_ INSTALLER_GUARDED_BY(mutex_) = false;
};

// Answers open and save dialogs with INSTALLER_TEST_OPEN_PATH and
// INSTALLER_TEST_SAVE_PATH (cancelled when unset); messages are logged.
class ScriptedDialogs final : public shell::Dialogs {
public:
    std::vector<std::string> open_files(const shell::OpenFileRequest& request) override;
    void save_file(const shell::SaveFileRequest& request, shell::SaveFileReply reply) override;
    void message(const shell::MessageRequest& request) override;
};

// Handles the test commands; answers false for every other name.
bool test_commands(shell::CommandCall& call, const RecordingUrlOpener& opener);

// Waits for the worker threads the test commands started.
void join_test_workers();

}  // namespace installer_ui_lib::testing

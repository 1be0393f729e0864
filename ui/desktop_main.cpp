#include "ui/desktop_main.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/environment.h"
#include "commons/base/heap_policy.h"
#include "commons/base/log.h"
#include "commons/engine/store/state_dir.h"
#include "ui/app_context.h"
#include "ui/app_setup.h"
#include "ui/command_dispatcher.h"
#include "ui/shell/application.h"
#include "ui/shell/start_error_dialog.h"
#include "ui/state_dir_check.h"

namespace installer_ui_lib {
namespace log = installer_commons::base::log;
using installer_commons::engine::store::default_state_dir;
namespace {

// The context's constant tables are assembled on a stack of their own,
// larger than a default thread's, so their size never depends on the main
// thread's limit.
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextThread {
    std::optional<shell::AppContext> context;
    bool failed = false;
};

void* build_context_on_thread(void* data) {
    auto* slot = static_cast<ContextThread*>(data);
    try {
        slot->context.emplace(build_app_context());
    } catch (const std::bad_alloc&) {
        slot->failed = true;
    }
    return nullptr;
}

}  // namespace

int desktop_main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    // Whatever the program and its children create, the web view's storage
    // among it, is the operator's alone: it may hold answers and secrets.
    ::umask(077);
    // The one read of the process environment; everything after is handed
    // this record.
    installer_commons::base::Environment environment = installer_commons::base::Environment::read_process();
    log::init_from_env(environment);

    if (auto checked = check_state_dir(environment); !checked) {
        log::error("vantorel_installer", "Cannot start: {}", to_string(checked.error()));
        show_start_error_dialog(checked.error());
        return 1;
    }

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    shell::ApplicationBuilder builder;
    builder.url_opener_plugin().dialog_plugin().command_line_plugin(std::move(arguments));
    // A setup that cannot build the installer explains itself in the
    // start-up dialog and ends the program like a failed state-directory
    // check, before the page is served.
    bool setup_failed = false;
    builder.invoke_handler(command_dispatcher).setup([&setup_failed, &environment](shell::AppHandle& app) {
        auto ready = app_setup(app, environment);
        if (!ready) {
            setup_failed = true;
            shell::show_error_dialog(start_error_title, ready.error().message());
        }
        return ready;
    });
    builder.web_data_dir(std::filesystem::path(default_state_dir(environment)) / "webview");

    ContextThread slot;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, build_context_on_thread, &slot);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return 101;
    }
    pthread_join(thread, nullptr);
    if (slot.failed || !slot.context) {
        std::fputs("failed to build the application context\n", stderr);
        return 101;
    }

    auto ran = builder.run(*slot.context);
    if (!ran && setup_failed) return 1;
    if (!ran) {
        std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
        return 101;
    }
    return *ran;
}

}  // namespace installer_ui_lib

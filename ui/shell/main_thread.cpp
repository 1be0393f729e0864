#include "ui/shell/main_thread.h"

#include <glib.h>

#include <future>
#include <memory>
#include <thread>

namespace installer_ui_lib::shell {

void post_to_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

namespace {
// Static initialisation runs on the thread that enters main, the one that
// starts GTK; a setup hook runs there before the main loop does.
const std::thread::id main_thread_id = std::this_thread::get_id();
}  // namespace

void run_on_main_and_wait(const std::function<void()>& work) {
    // Posting from the main thread itself would wait on a loop that is either
    // not running yet or blocked by this very wait.
    if (std::this_thread::get_id() == main_thread_id || g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post_to_main([&work, done] {
        work();
        done->set_value();
    });
    finished.wait();
}

}  // namespace installer_ui_lib::shell

#include "ui/shell/window_file_drops.h"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "commons/base/log.h"

namespace installer_ui_lib::shell {
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view drops_log_target = "installer_ui_lib::shell::window_file_drops";
constexpr const char* file_list_target = "text/uri-list";

}  // namespace

// What the window knows of the page's drop zone and of the drag over it.
// Main thread only; what runs elsewhere reaches it through a weak pointer.
struct WindowFileDrops::State : std::enable_shared_from_this<WindowFileDrops::State> {
    enum class Verdict { asking, looking, taken, refused };

    // One drag, from its first motion until it is dropped or the next one
    // comes: its context (held), what it offers once its source has said,
    // and whether the window takes it.
    struct Drag {
        GdkDragContext* context = nullptr;
        Verdict verdict = Verdict::asking;
        std::vector<std::string> uris;
        // Of the last motion, which the answer that comes later is to.
        guint time = 0;
        bool over = false;
        // The source has been told the window's status of the drag.
        bool answered = false;
    };

    GtkWidget* window = nullptr;
    std::shared_ptr<EventSink> page;
    DroppedFileLimits limits;
    // The page's drop zone as the page last said it, and the page that said.
    bool zone_enabled = false;
    std::stop_token zone_page;
    Drag drag;
    // The page was told that files it takes are over the window.
    bool told_over = false;

    ~State() { forget_drag(); }

    bool page_takes_files() const { return zone_enabled && !zone_page.stop_requested(); }

    void tell_over(bool over) {
        if (told_over == over) return;
        told_over = over;
        page->deliver(std::string(file_drag_event), over ? R"({"over":true})" : R"({"over":false})");
    }

    void forget_drag() {
        if (drag.context != nullptr) g_object_unref(drag.context);
        drag = Drag{};
    }

    // What the source is told while the drag moves: a copy only where the
    // drop would be taken; nothing until the window knows.
    void answer_motion() {
        if (drag.verdict == Verdict::asking || drag.verdict == Verdict::looking) return;
        const bool takes = drag.verdict == Verdict::taken && page_takes_files();
        gdk_drag_status(drag.context, takes ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), drag.time);
        drag.answered = true;
        tell_over(takes);
    }

    void motion(GdkDragContext* context, guint time) {
        const GdkAtom target = gtk_drag_dest_find_target(window, context, nullptr);
        // A drag that starts in the window (a picture or a link of the page)
        // is no file the operator brings.
        if (gtk_drag_get_source_widget(context) != nullptr || target == GDK_NONE || !page_takes_files()) {
            gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
            tell_over(false);
            return;
        }
        if (drag.context != context) {
            forget_drag();
            drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
            // What a drag offers can be asked for while it moves; the answer
            // comes as "drag-data-received", and this motion's with it.
            gtk_drag_get_data(window, context, target, time);
        }
        drag.time = time;
        drag.over = true;
        answer_motion();
    }

    // Also comes just before a drop.
    void leave(GdkDragContext* context) {
        if (context == drag.context) drag.over = false;
        tell_over(false);
    }

    // A source drops only what the window said it takes, with the action it
    // said. One that drops before it heard the window's status has been
    // offered no action, and a drop taken with none is no answer the
    // protocol allows: it is refused.
    void drop(GdkDragContext* context, guint time) {
        if (context == drag.context && !drag.answered)
            log::info(drops_log_target, "Refused files dropped on the window before it had said it takes them");
        if (context != drag.context || !drag.answered || !page_takes_files()) {
            gtk_drag_finish(context, FALSE, FALSE, time);
            if (context == drag.context) {
                tell_over(false);
                forget_drag();
            }
            return;
        }
        finish_drop(time);
    }

    // What the source offers, asked for at the drag's first motion.
    void offered(GdkDragContext* context, GtkSelectionData* selection) {
        if (context != drag.context || drag.verdict != Verdict::asking) return;
        gchar** uris = gtk_selection_data_get_uris(selection);
        // One past the bound tells a drop that is too large, which the page
        // says, from one that fills it.
        for (gchar** uri = uris; uris != nullptr && *uri != nullptr && drag.uris.size() <= limits.max_items; ++uri)
            drag.uris.emplace_back(*uri);
        g_strfreev(uris);
        if (drag.uris.empty()) return decide(false);
        drag.verdict = Verdict::looking;
        look(drag.context, drag.uris);
    }

    // Whether the drag holds a file the page hears of, found off the main
    // thread: a file on a stalled network mount must not hold up the window.
    void look(GdkDragContext* context, std::vector<std::string> uris) {
        struct Looking {
            std::weak_ptr<State> state;
            GdkDragContext* context;
            std::vector<std::string> uris;
            DroppedFileLimits limits;
        };
        auto* looking = new Looking{weak_from_this(), GDK_DRAG_CONTEXT(g_object_ref(context)), std::move(uris), limits};
        GTask* task = g_task_new(
            nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer) {
                auto& done = *static_cast<Looking*>(g_task_get_task_data(G_TASK(result)));
                const bool holds = g_task_propagate_boolean(G_TASK(result), nullptr);
                if (auto state = done.state.lock(); state && state->drag.context == done.context) state->decide(holds);
            },
            nullptr);
        g_task_set_task_data(task, looking, [](gpointer data) {
            auto* done = static_cast<Looking*>(data);
            g_object_unref(done->context);
            delete done;
        });
        g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
            const auto& asked = *static_cast<Looking*>(data);
            g_task_return_boolean(running, holds_dropped_file(asked.uris, asked.limits));
        });
        g_object_unref(task);
    }

    void decide(bool holds_a_file) {
        if (drag.verdict == Verdict::taken || drag.verdict == Verdict::refused) return;
        drag.verdict = holds_a_file ? Verdict::taken : Verdict::refused;
        if (!holds_a_file)
            log::info(drops_log_target,
                      "Refused files dragged over the window: they hold no file of this machine for the page");
        if (drag.over) answer_motion();
    }

    // A drop the window takes is finished once it has been read: its
    // source hears that it was taken only when the page got a configuration
    // to import, and that it failed when the page refuses the drop (no
    // configuration in it, or one that could not be read), with its
    // reasons said on the page.
    void finish_drop(guint time) {
        const bool takes = drag.verdict == Verdict::taken && page_takes_files();
        tell_over(false);
        if (takes) read(drag.context, std::move(drag.uris), time);
        else gtk_drag_finish(drag.context, FALSE, FALSE, time);
        forget_drag();
    }

    // Off the main thread, for the same reason as looking; the task owns
    // what it reads, and the drop's context until it is finished.
    void read(GdkDragContext* context, std::vector<std::string> uris, guint time) {
        struct Reading {
            GdkDragContext* context;
            guint time;
            std::vector<std::string> uris;
            DroppedFileLimits limits;
            std::shared_ptr<EventSink> page;
        };
        GTask* task = g_task_new(
            nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer) {
                auto& done = *static_cast<Reading*>(g_task_get_task_data(G_TASK(result)));
                const bool taken = g_task_propagate_boolean(G_TASK(result), nullptr);
                gtk_drag_finish(done.context, taken, FALSE, done.time);
            },
            nullptr);
        g_task_set_task_data(task,
                             new Reading{GDK_DRAG_CONTEXT(g_object_ref(context)), time, std::move(uris), limits, page},
                             [](gpointer data) {
                                 auto* done = static_cast<Reading*>(data);
                                 g_object_unref(done->context);
                                 delete done;
                             });
        g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
            auto& reading = *static_cast<Reading*>(data);
            DropReading outcome = read_dropped_files(reading.uris, reading.limits);
            reading.page->deliver(std::string(file_drop_event), std::move(outcome.payload));
            g_task_return_boolean(running, outcome.configuration_read);
        });
        g_object_unref(task);
    }
};

namespace {

using State = WindowFileDrops::State;

// Answered here, at once or once the window knows: the window is where
// files are dropped, wherever over it the pointer is.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    static_cast<State*>(data)->motion(context, time);
    return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    static_cast<State*>(data)->leave(context);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    static_cast<State*>(data)->drop(context, time);
    return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
    static_cast<State*>(data)->offered(context, selection);
}

}  // namespace

WindowFileDrops::WindowFileDrops(GtkWidget* window, std::shared_ptr<EventSink> page, DroppedFileLimits limits)
    : state_(std::make_shared<State>()) {
    state_->window = window;
    state_->page = std::move(page);
    state_->limits = limits;
    // The window goes before this when it is closed.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&state_->window));
    GtkTargetEntry file_list{const_cast<gchar*>(file_list_target), 0, 0};
    gtk_drag_dest_set(window, static_cast<GtkDestDefaults>(0), &file_list, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-motion", G_CALLBACK(on_drag_motion), state_.get());
    g_signal_connect(window, "drag-leave", G_CALLBACK(on_drag_leave), state_.get());
    g_signal_connect(window, "drag-drop", G_CALLBACK(on_drag_drop), state_.get());
    g_signal_connect(window, "drag-data-received", G_CALLBACK(on_drag_data_received), state_.get());
}

WindowFileDrops::~WindowFileDrops() {
    if (state_->window == nullptr) return;
    g_signal_handlers_disconnect_by_data(state_->window, state_.get());
    g_object_remove_weak_pointer(G_OBJECT(state_->window), reinterpret_cast<gpointer*>(&state_->window));
}

void WindowFileDrops::page_said(const nlohmann::json& payload, std::stop_token page) {
    const auto enabled = payload.is_object() ? payload.find("enabled") : payload.end();
    state_->zone_enabled = enabled != payload.end() && enabled->is_boolean() && enabled->get<bool>();
    state_->zone_page = std::move(page);
    if (!state_->page_takes_files()) state_->tell_over(false);
}

}  // namespace installer_ui_lib::shell

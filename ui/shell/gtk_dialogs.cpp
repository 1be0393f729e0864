/*
 * Shows GTK file choosers and message boxes by moving the work onto the main thread, where GTK
 * calls belong. Opening files and showing a message block the calling thread until the user is
 * done, so their closures borrow the caller's variables. Saving is posted instead: its closure
 * owns copies, and the answer arrives later through the response handler, which also releases the
 * dialog.
 */
#include "ui/shell/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

#include "ui/shell/main_thread.h"

namespace installer_ui_lib::shell {
namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        // The extension comes without a dot: "yaml" becomes "*.yaml". A filter with no extensions
        // gets no pattern and so matches no file.
        for (const auto& extension : filter.extensions) {
            std::string pattern = "*." + extension;
            gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
}

// Takes ownership of a GLib string: copies it, then frees the original. Null gives an empty
// string, and g_free accepts null.
std::string take_string(gchar* text) {
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

}  // namespace

std::vector<std::string> GtkDialogs::open_files(const OpenFileRequest& request) {
    std::vector<std::string> paths;
    run_on_main_and_wait([&] {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            request.title.empty() ? nullptr : request.title.c_str(), parent_,
            request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple);
        add_filters(GTK_FILE_CHOOSER(chooser), request.filters);
        // Runs a nested main loop until the user responds. On any response but accept, paths stays
        // empty, which is how callers see a cancel.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
            for (GSList* it = files; it != nullptr; it = it->next)
                paths.push_back(take_string(static_cast<gchar*>(it->data)));
            // Frees the list nodes alone; take_string has already freed the strings they pointed
            // to.
            g_slist_free(files);
        }
        g_object_unref(chooser);
    });
    return paths;
}

namespace {

// The reply is the handler's data and is freed with the dialog, so a dialog
// destroyed without a response still answers (no_answer).
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Borrowed from the signal closure, which deletes it, so it must not be deleted here.
    auto& reply = *static_cast<SaveFileReply*>(data);
    if (response != GTK_RESPONSE_ACCEPT) {
        reply.answer(SaveFileAnswer::cancelled());
    } else if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); path != nullptr) {
        reply.answer(SaveFileAnswer::chosen_path(take_string(path)));
    } else {
        // A location of a virtual file system (a network share opened in the
        // dialog) has a URI but no path a program can write to.
        reply.answer(SaveFileAnswer{SaveFileAnswer::Outcome::not_a_file_path, {}});
    }
    // Released where GTK's own examples release it: the emission keeps it
    // alive until this handler returns.
    g_object_unref(dialog);
}

}  // namespace

void GtkDialogs::save_file(const SaveFileRequest& request, SaveFileReply reply) {
    // post_to_main wants a copyable function; the reply is shared to fit.
    auto shared_reply = std::make_shared<SaveFileReply>(std::move(reply));
    // Copies the parent pointer and the request, because the caller's reference may be gone by the
    // time this runs.
    post_to_main([parent = parent_, request, shared_reply] {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent,
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        if (!request.proposed_name.empty())
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.proposed_name.c_str());
        add_filters(GTK_FILE_CHOOSER(chooser), request.filters);
        // Moves the reply into a heap object owned by the signal connection, so the posted
        // function is good for one run.
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(on_save_response), new SaveFileReply(std::move(*shared_reply)),
            +[](gpointer data, GClosure*) { delete static_cast<SaveFileReply*>(data); }, GConnectFlags{});
        // Returns at once. The reference from gtk_file_chooser_native_new keeps the chooser alive
        // until on_save_response drops it.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void GtkDialogs::message(const MessageRequest& request) {
    run_on_main_and_wait([&] {
        GtkMessageType type = request.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                              : request.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
        // The text goes through "%s" so that a percent sign in it is shown, not read as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", request.message.c_str());
        if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        // GTK itself holds the reference to a top-level window, so it is destroyed, not
        // unreferenced as the native choosers are.
        gtk_widget_destroy(dialog);
    });
}

}  // namespace installer_ui_lib::shell

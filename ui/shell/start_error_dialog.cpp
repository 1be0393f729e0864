/*
 * Shows one blocking error box through GTK, which it initialises itself, so the caller need not
 * have done so; without a display it prints instead.
 */
#include "ui/shell/start_error_dialog.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace installer_ui_lib::shell {

void show_error_dialog(std::string_view title, std::string_view text) {
    std::string title_text(title);
    std::string body(text);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s\n\n%s\n", title_text.c_str(), body.c_str());
        return;
    }
    // Passing the text through "%s" keeps a percent sign in it from being read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // GTK 3's message dialog draws no icon of its own.
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(icon);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The pending events are run afterwards so that the closed window leaves the screen even if no
    // main loop follows.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace installer_ui_lib::shell

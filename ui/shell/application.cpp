#include "ui/shell/application.h"

#include <gtk/gtk.h>

#include "ui/shell/desktop_window.h"
#include "ui/shell/gtk_dialogs.h"
#include "ui/shell/invoker.h"
#include "ui/shell/url_opener.h"

namespace installer_ui_lib::shell {
namespace {

// Stands in for a plugin the application did not register.
class NoDialogs final : public Dialogs {
public:
    // The caller sees the same empty list as after a cancelled dialog.
    std::vector<std::string> open_files(const OpenFileRequest&) override { return {}; }
    // Without the plugin no dialog can be shown: the reply goes unanswered.
    void save_file(const SaveFileRequest&, SaveFileReply) override {}
    void message(const MessageRequest&) override {}
};

// Answers with an error, so that a caller can tell that nothing was opened.
class NoUrlOpener final : public UrlOpener {
public:
    installer_commons::base::Status open_url(std::string_view) override {
        return installer_commons::base::fail("The URL opener is not available");
    }
};

}  // namespace

ApplicationBuilder& ApplicationBuilder::url_opener_plugin() {
    url_opener_ = true;
    return *this;
}
ApplicationBuilder& ApplicationBuilder::dialog_plugin() {
    dialogs_ = true;
    return *this;
}
ApplicationBuilder& ApplicationBuilder::command_line_plugin(std::vector<std::string> arguments) {
    command_line_ = true;
    arguments_ = std::move(arguments);
    return *this;
}
ApplicationBuilder& ApplicationBuilder::web_data_dir(std::filesystem::path folder) {
    web_data_dir_ = std::move(folder);
    return *this;
}
ApplicationBuilder& ApplicationBuilder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

std::expected<int, std::string> ApplicationBuilder::run(const AppContext& context) {
    // Unlike `gtk_init`, this call returns when no display can be opened, so the failure reaches
    // the caller as an error.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

    // Without the plugin the handle still gets a value, one that holds an error in place of parsed
    // options.
    CommandLineMatches matches = command_line_ ? parse_command_line(context.options, arguments_)
                                               : CommandLineMatches(std::unexpected(std::string("no command line")));
    Plugins plugins{url_opener_, dialogs_};
    SystemUrlOpener system_opener;
    NoUrlOpener no_opener;
    UrlOpener& opener = url_opener_ ? static_cast<UrlOpener&>(system_opener) : no_opener;

    // Locals are destroyed in reverse order: the invoker and the handle go before the dialogs and
    // the window they refer to.
    DesktopWindow window(context, plugins, opener, web_data_dir_);
    GtkDialogs gtk_dialogs(window.gtk_window());
    NoDialogs no_dialogs;
    Dialogs& dialogs = dialogs_ ? static_cast<Dialogs&>(gtk_dialogs) : no_dialogs;
    AppHandle app(window.events(), dialogs, window.page_opener(), std::move(matches));
    Invoker invoker(app, plugins, handler_);
    window.attach(invoker);

    // The window also goes when a failed setup ends the program before the
    // main loop has run, and there is no loop to end then.
    g_signal_connect(window.gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     nullptr);
    if (setup_) {
        // Returning here skips the load, so a failed setup never shows the page.
        if (auto ready = setup_(app); !ready) return std::unexpected(ready.error().chained_text());
    }
    window.load();
    gtk_main();
    return 0;
}

}  // namespace installer_ui_lib::shell

#pragma once
// The one native window: a GTK window holding a WebKit web view whose page
// comes from the embedded assets through our own URI scheme, with the page's
// end of the command and event bridge.

#include <filesystem>
#include <memory>
#include <string>

#include "ui/shell/app_handle.h"
#include "ui/shell/context.h"
#include "ui/shell/invoker.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace installer_ui_lib::shell {

// The scheme the page is served from: "vantorel://app/index.html".
inline constexpr std::string_view page_scheme = "vantorel";

class PageChannel;

class DesktopWindow {
public:
    // Creates and shows the window and its web view; nothing is loaded yet.
    // `opener` takes addresses that the page navigates to but may not show.
    // The web view keeps its storage and cache in "data" and "cache" under
    // `web_data_dir`, owner-only; with no folder (or one that cannot be made
    // private) it keeps nothing on disk.
    DesktopWindow(const AppContext& context, Plugins plugins, UrlOpener& opener,
                  std::filesystem::path web_data_dir = {});
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    // Where the page's command calls go; set before `load`.
    void attach(Invoker& invoker);
    // Starts loading the window's page.
    void load();

    // Events for the page; delivery is safe from any thread.
    EventSink& events();
    // The opener for the page's own calls ("opener.open_url"), the one the
    // application hands its commands: it passes an address to `opener` only
    // right after the operator's own click or key press in the window, one
    // address a press, and refuses (and logs) any other.
    UrlOpener& page_opener();
    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const;
    // False once the window was closed.
    bool is_open() const;

    struct Parts;  // GTK and WebKit objects, kept out of this header

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace installer_ui_lib::shell

#include "ui/shell/desktop_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <random>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "ui/shell/asset_resolver.h"
#include "ui/shell/main_thread.h"
#include "ui/shell/url_opener.h"

namespace installer_ui_lib::shell {
namespace base = installer_commons::base;
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view log_target = "installer_ui_lib::shell::desktop_window";
constexpr const char* message_handler_name = "vantorel";

// Proves that a bridge message comes from the script we injected into the
// top frame: only that script knows the token, and other frames cannot read
// its closure.
std::string random_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
    return token;
}

// The page's end of the bridge, injected into the top frame before any page
// script runs. `window.__VANTOREL_IPC__` is what the front end's bridge
// module talks to.
std::string bridge_script(const std::string& token) {
    return fmt::format(R"JS((() => {{
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.{0};
  if (!channel || window.__VANTOREL_IPC__) return;
  const token = {1};
  const prefix = Math.random().toString(36).slice(2);
  let next = 0;
  const pending = new Map();
  const listeners = new Set();
  const ipc = Object.freeze({{
    invoke(cmd, args) {{
      return new Promise((resolve, reject) => {{
        const id = prefix + ":" + (++next);
        pending.set(id, {{ resolve, reject }});
        let body;
        try {{
          body = JSON.stringify({{ cmd: String(cmd), args: args === undefined ? {{}} : args }});
        }} catch (error) {{
          pending.delete(id);
          reject("malformed message: " + String(error));
          return;
        }}
        if (body.length > {2}) {{
          pending.delete(id);
          reject("message refused: more than the limit of {2} bytes");
          return;
        }}
        channel.postMessage(token + " " + id + " " + body);
      }});
    }},
    subscribe(listener) {{
      listeners.add(listener);
      return () => {{ listeners.delete(listener); }};
    }},
  }});
  const native = Object.freeze({{
    settle(id, ok, value) {{
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    }},
    event(name, payload) {{
      for (const listener of [...listeners]) {{
        try {{ listener(name, payload); }} catch (error) {{ console.error(error); }}
      }}
    }},
  }});
  Object.defineProperty(window, "__VANTOREL_IPC__", {{ value: ipc }});
  Object.defineProperty(window, "__VANTOREL_IPC_NATIVE__", {{ value: native }});
}})();)JS",
                       message_handler_name, nlohmann::json(token).dump(), max_message_bytes);
}

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_page_uri(std::string_view uri) {
    return uri.starts_with(page_scheme) && uri.substr(page_scheme.size()).starts_with("://");
}

}  // namespace

// Shared with answers and events still in flight from other threads, so one
// that arrives after the window is gone finds no view and is dropped.
class PageChannel final : public EventSink {
public:
    void deliver(std::string event, std::string payload_json) override {
        auto self = self_.lock();
        post_to_main([self, event = std::move(event), payload = std::move(payload_json)] {
            self->run(fmt::format("window.__VANTOREL_IPC_NATIVE__ && window.__VANTOREL_IPC_NATIVE__.event({}, {});",
                                  json_text(event), payload));
        });
    }

    AnswerSink answer_sink(std::string id) {
        auto self = self_.lock();
        return [self, id = std::move(id)](bool ok, std::string json) {
            post_to_main([self, id, ok, json = std::move(json)] {
                self->run(
                    fmt::format("window.__VANTOREL_IPC_NATIVE__ && window.__VANTOREL_IPC_NATIVE__.settle({}, {}, {});",
                                json_text(id), ok ? "true" : "false", json));
            });
        };
    }

    void run(const std::string& script) {
        if (view_ == nullptr) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    std::weak_ptr<PageChannel> self_;
    WebKitWebView* view_ = nullptr;
    std::string token = random_token();
    Invoker* invoker = nullptr;
};

struct DesktopWindow::Parts {
    AppContext const* context;
    Plugins plugins;
    UrlOpener* opener;
    std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    bool open = true;
};

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* parts = static_cast<DesktopWindow::Parts*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = resolve_asset(parts->context->assets, path != nullptr ? path : "");
    log::debug(log_target, "Asset {} {}", base::sanitize_for_message(path != nullptr ? path : ""),
               served ? "served" : "not found");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy).c_str());
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* parts = static_cast<DesktopWindow::Parts*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Only the page of our own scheme, in the top frame (the only frame that
    // holds the token), may call commands.
    const char* uri = parts->view != nullptr ? webkit_web_view_get_uri(parts->view) : nullptr;
    if (uri == nullptr || !is_page_uri(uri) || !jsc_value_is_string(value)) {
        log::warn(log_target, "Dropped a bridge message from outside the page");
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string message = raw != nullptr ? raw : "";
    g_free(raw);
    // "<token> <id> <JSON>": the token and the id are our own script's ASCII,
    // so a call whose JSON is malformed can still be answered.
    std::string_view rest = message;
    auto token_end = rest.find(' ');
    if (token_end == std::string_view::npos || rest.substr(0, token_end) != parts->channel->token) {
        log::warn(log_target, "Dropped a bridge message without a valid token");
        return;
    }
    rest.remove_prefix(token_end + 1);
    auto id_end = rest.find(' ');
    if (id_end == std::string_view::npos || id_end == 0 || id_end > 64) {
        log::warn(log_target, "Dropped a bridge message without a call id");
        return;
    }
    auto& channel = *parts->channel;
    if (channel.invoker == nullptr) return;
    std::string id(rest.substr(0, id_end));
    rest.remove_prefix(id_end + 1);
    channel.invoker->invoke_message(rest, channel.answer_sink(std::move(id)));
}

// The page never leaves our scheme: navigation elsewhere, in the view or in
// a new window, is refused, and the addresses the system may open go there.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* parts = static_cast<DesktopWindow::Parts*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Script may not open anything on its own: only a navigation the user
    // started (a click on a link) reaches the system opener.
    bool by_user =
        webkit_navigation_action_is_user_gesture(action) && webkit_navigation_action_get_mouse_button(action) <= 1;
    if (parts->plugins.url_opener && is_openable_url(target) && by_user) {
        auto opened = parts->opener->open_url(target);
        if (!opened) log::warn(log_target, "{}", base::sanitize_for_message(opened.error().message()));
    } else {
        log::debug(log_target, "Refused navigation to {}", base::sanitize_for_message(target));
    }
    return TRUE;
}

// An alert becomes a native message dialog over the window.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* parts = static_cast<DesktopWindow::Parts*>(data);
    if (!parts->plugins.dialogs || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT)
        return FALSE;
    GtkWidget* native = gtk_message_dialog_new(GTK_WINDOW(parts->window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(native), parts->context->product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(native));
    gtk_widget_destroy(native);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    std::string shown = base::sanitize_for_message(uri != nullptr ? uri : "");
    if (event == WEBKIT_LOAD_STARTED) log::debug(log_target, "Page load started: {}", shown);
    else if (event == WEBKIT_LOAD_FINISHED) log::debug(log_target, "Page load finished: {}", shown);
}

// No second window, ever.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

DesktopWindow::DesktopWindow(const AppContext& context, Plugins plugins, UrlOpener& opener)
    : parts_(std::make_unique<Parts>()) {
    auto& p = *parts_;
    p.context = &context;
    p.plugins = plugins;
    p.opener = &opener;
    p.channel->self_ = p.channel;

    p.web_context = webkit_web_context_new();
    std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(p.web_context, scheme.c_str(), serve_asset, &p, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(p.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::vantorel", G_CALLBACK(on_script_message), &p);
    webkit_user_content_manager_register_script_message_handler(content, message_handler_name);
    std::string script = bridge_script(p.channel->token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    p.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p.web_context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    p.channel->view_ = p.view;
    WebKitSettings* settings = webkit_web_view_get_settings(p.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(p.view, "decide-policy", G_CALLBACK(on_decide_policy), &p);
    g_signal_connect(p.view, "script-dialog", G_CALLBACK(on_script_dialog), &p);
    g_signal_connect(p.view, "create", G_CALLBACK(on_create), &p);
    g_signal_connect(p.view, "load-changed", G_CALLBACK(on_load_changed), &p);

    p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(p.window), context.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(p.window), context.window.width, context.window.height);
    gtk_window_set_resizable(GTK_WINDOW(p.window), context.window.resizable);
    if (context.icon_size > 0 &&
        context.icon_rgba.size() == static_cast<std::size_t>(context.icon_size * context.icon_size * 4)) {
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_data(context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon_size,
                                     context.icon_size, context.icon_size * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(p.window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(p.window), GTK_WIDGET(p.view));
    g_signal_connect(p.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* parts = static_cast<Parts*>(data);
                         parts->open = false;
                         parts->channel->view_ = nullptr;
                         parts->view = nullptr;
                         parts->window = nullptr;
                     }),
                     &p);
    gtk_widget_show_all(p.window);
    log::debug(log_target, "Window shown: {}x{}", context.window.width, context.window.height);
}

DesktopWindow::~DesktopWindow() {
    if (parts_->window != nullptr) gtk_widget_destroy(parts_->window);
    parts_->channel->invoker = nullptr;
    if (parts_->web_context != nullptr) g_object_unref(parts_->web_context);
}

void DesktopWindow::attach(Invoker& invoker) { parts_->channel->invoker = &invoker; }

void DesktopWindow::load() {
    if (parts_->view == nullptr) return;
    std::string uri = fmt::format("{}://app/{}", page_scheme, parts_->context->window.page);
    webkit_web_view_load_uri(parts_->view, uri.c_str());
}

EventSink& DesktopWindow::events() { return *parts_->channel; }
GtkWindow* DesktopWindow::gtk_window() const { return parts_->window ? GTK_WINDOW(parts_->window) : nullptr; }
WebKitWebView* DesktopWindow::web_view() const { return parts_->view; }
bool DesktopWindow::is_open() const { return parts_->open; }

}  // namespace installer_ui_lib::shell

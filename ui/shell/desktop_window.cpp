#include "ui/shell/desktop_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "ui/shell/asset_resolver.h"
#include "ui/shell/dropped_files.h"
#include "ui/shell/main_thread.h"
#include "ui/shell/operator_input.h"
#include "ui/shell/url_opener.h"
#include "ui/shell/window_file_drops.h"

namespace installer_ui_lib::shell {
namespace base = installer_commons::base;
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view window_log_target = "installer_ui_lib::shell::desktop_window";
constexpr const char* message_handler_name = "vantorel";
constexpr const char* inbox_handler_name = "vantorel_inbox";
// Events wait in the inbox only while the page is busy between two reads;
// a page that stops reading loses the oldest past this many, never an answer.
constexpr std::size_t max_waiting_events = 4096;
// Pages the window remembers having replaced, so one that lives on after a
// reload cannot take the inbox back.
constexpr std::size_t max_retired_pages = 64;
// What a replaced page's inbox message is answered with instead of mail.
constexpr const char* retired = "retired";
// The longest the window holds the page's inbox message before it answers it
// with no mail, so that the page asks again. A reply is made in the script
// context its message came in: the web view serializes replies from that
// context alone, and one made in a context of the program's own corrupted
// the engine's heap (the program died in its allocator a few drops of large
// files later). The web view lets that context go ten seconds after it last
// used it, and a message's arrival is a use: held for less, it is still the
// web view's own when the reply is made, and the window's hold on it is never
// the last one, whose release would tear the engine down inside an answer.
constexpr guint max_inbox_wait_ms = 2000;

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
// module talks to. Calls go out as one-way messages; answers and events come
// back, in the order the back end sent them, as the reply to the one inbox
// message the page keeps waiting. A reply resolves a promise and nothing
// more: script the view runs itself would count as the user's action for a
// while, and let the page open addresses in the system without any input.
std::string bridge_script(const std::string& token) {
    return fmt::format(R"JS((() => {{
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.{0};
  const inbox = handlers && handlers.{3};
  if (!channel || !inbox || window.__VANTOREL_IPC__) return;
  const token = {1};
  const prefix = Math.random().toString(36).slice(2);
  let next = 0;
  const pending = new Map();
  const listeners = new Set();
  const settle = (id, ok, value) => {{
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  }};
  const dispatch = (name, payload) => {{
    for (const listener of [...listeners]) {{
      try {{ listener(name, payload); }} catch (error) {{ console.error(error); }}
    }}
  }};
  (async () => {{
    for (;;) {{
      let mail;
      try {{
        mail = await inbox.postMessage(token + " " + prefix);
      }} catch (error) {{
        console.error("The installer back end stopped answering:", error);
        return;
      }}
      // A newer page took over the window.
      if (mail === "retired") return;
      let batch = [];
      try {{
        batch = JSON.parse(mail);
      }} catch (error) {{
        console.error("The installer back end sent malformed mail:", error);
      }}
      for (const entry of batch) {{
        if (entry[0] === "answer") settle(entry[1], entry[2], entry[3]);
        else if (entry[0] === "event") dispatch(entry[1], entry[2]);
      }}
    }}
  }})();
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
  Object.defineProperty(window, "__VANTOREL_IPC__", {{ value: ipc }});
}})();)JS",
                       message_handler_name, nlohmann::json(token).dump(), max_message_bytes, inbox_handler_name);
}

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_page_uri(std::string_view uri) {
    return uri.starts_with(page_scheme) && uri.substr(page_scheme.size()).starts_with("://");
}

}  // namespace

// Shared with answers and events still in flight from other threads, so one
// that arrives after the window is gone finds no page and is dropped. Past
// `deliver` and `answer_sink`, everything runs on the main thread.
class PageChannel final : public EventSink {
public:
    void deliver(std::string event, std::string payload_json) override {
        auto self = self_.lock();
        if (!self) return;
        post_to_main([self, event = std::move(event), payload = std::move(payload_json)] {
            self->push(fmt::format(R"(["event",{},{}])", json_text(event), payload), true);
        });
    }

    AnswerSink answer_sink(std::string id) {
        auto self = self_.lock();
        return [self, id = std::move(id)](bool ok, std::string json) {
            post_to_main([self, id, ok, json = std::move(json)] {
                self->push(fmt::format(R"(["answer",{},{},{}])", json_text(id), ok ? "true" : "false", json), false);
            });
        };
    }

    // The page `page` is waiting for what comes next: answered at once when
    // something is queued, else when it arrives. A page the window has not
    // heard from before is the newest one and takes over: a page it
    // replaced may live on for a while and ask again, and is told that it
    // was retired.
    void wait_for_mail(const std::string& page, WebKitScriptMessageReply* reply, JSCContext* context) {
        if (page != current_page_) {
            if (std::ranges::find(retired_pages_, page) != retired_pages_.end()) {
                answer(reply, context, retired);
                return;
            }
            if (!current_page_.empty()) retired_pages_.push_back(std::exchange(current_page_, page));
            else current_page_ = page;
            stop_calls_except(page);
            if (retired_pages_.size() > max_retired_pages) retired_pages_.pop_front();
            release_reader(retired);
        }
        release_reader("[]");
        reader_ = Reader{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), answer_later()};
        flush();
    }

    // The window is gone: nothing more reaches the page.
    void close() {
        open_ = false;
        queue_.clear();
        release_reader(nullptr);
        stop_calls_except({});
    }

    // The stop of the calls of page `page` (CommandCall::stop): requested
    // when another page takes the window over or the window closes, and
    // already requested for a page that was replaced.
    std::stop_token calls_stop(std::string_view page) {
        auto found = call_stops_.find(page);
        if (found != call_stops_.end()) return found->second.get_token();
        // Only the pages of one reload at a time are ever waiting here.
        if (!open_ || std::ranges::find(retired_pages_, page) != retired_pages_.end() ||
            call_stops_.size() >= max_retired_pages) {
            std::stop_source stopped;
            stopped.request_stop();
            return stopped.get_token();
        }
        return call_stops_.emplace(std::string(page), std::stop_source()).first->second.get_token();
    }

    std::weak_ptr<PageChannel> self_;
    std::string token = random_token();
    Invoker* invoker = nullptr;

private:
    struct Mail {
        std::string json;
        bool is_event;
    };

    // The page's waiting inbox message, the context it came in, and the
    // timer that answers it with no mail.
    struct Reader {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        guint deadline;
    };

    void push(std::string json, bool is_event) {
        if (!open_) return;
        if (is_event && waiting_events_ >= max_waiting_events) {
            auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Mail& mail) { return mail.is_event; });
            queue_.erase(oldest);
            --waiting_events_;
            if (!overflow_reported_) log::warn(window_log_target, "The page reads no events: the oldest are dropped");
            overflow_reported_ = true;
        }
        if (is_event) ++waiting_events_;
        queue_.push_back({std::move(json), is_event});
        flush();
    }

    void flush() {
        if (!reader_ || queue_.empty()) return;
        std::string batch = "[";
        for (const auto& mail : queue_) {
            if (batch.size() > 1) batch += ',';
            batch += mail.json;
        }
        batch += ']';
        queue_.clear();
        waiting_events_ = 0;
        overflow_reported_ = false;
        release_reader(batch.c_str());
    }

    void stop_calls_except(const std::string& page) {
        for (auto it = call_stops_.begin(); it != call_stops_.end();) {
            if (it->first == page) {
                ++it;
                continue;
            }
            it->second.request_stop();
            it = call_stops_.erase(it);
        }
    }

    // Answers the waiting inbox message with `batch`, or lets it go
    // unanswered (the page is gone).
    void release_reader(const char* batch) {
        if (!reader_) return;
        const Reader reader = *std::exchange(reader_, std::nullopt);
        if (reader.deadline != 0) g_source_remove(reader.deadline);
        if (batch != nullptr) answer(reader.reply, reader.context, batch);
        webkit_script_message_reply_unref(reader.reply);
        g_object_unref(reader.context);
    }

    // A timer that answers the waiting inbox message with no mail once it
    // has waited as long as the window holds one.
    guint answer_later() {
        return g_timeout_add_full(
            G_PRIORITY_DEFAULT, max_inbox_wait_ms,
            [](gpointer data) -> gboolean {
                auto self = static_cast<std::weak_ptr<PageChannel>*>(data)->lock();
                if (self && self->reader_) {
                    // This timer ends with this call.
                    self->reader_->deadline = 0;
                    self->release_reader("[]");
                }
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<PageChannel>(self_),
            [](gpointer data) { delete static_cast<std::weak_ptr<PageChannel>*>(data); });
    }

    static void answer(WebKitScriptMessageReply* reply, JSCContext* context, const char* text) {
        JSCValue* value = jsc_value_new_string(context, text);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    std::deque<Mail> queue_;
    std::string current_page_;
    std::deque<std::string> retired_pages_;
    std::size_t waiting_events_ = 0;
    bool overflow_reported_ = false;
    bool open_ = true;
    std::optional<Reader> reader_;
    std::map<std::string, std::stop_source, std::less<>> call_stops_;
};

// The page's own calls of the opener ("opener.open_url"): a message from
// script carries no sign of who started it, so an address goes to the
// system only right after the operator's own press in the view.
class PageOpener final : public UrlOpener {
public:
    PageOpener(UrlOpener& system, OperatorInput& input) : system_(system), input_(input) {}

    base::Status open_url(std::string_view url) override {
        // An address the system opener refuses anyway uses up no press.
        if (is_openable_url(url) && !input_.take(g_get_monotonic_time())) {
            auto refusal = fmt::format("Refused to open {}: no click or key press in the window came just before",
                                       base::sanitize_for_message(url));
            log::warn(window_log_target, "{}", refusal);
            return base::fail(std::move(refusal));
        }
        return system_.open_url(url);
    }

private:
    UrlOpener& system_;
    OperatorInput& input_;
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
    // The operator's presses in the view, which navigation away and the
    // page's opener both wait for.
    OperatorInput input;
    std::optional<PageOpener> page_opener;
    // Shared with the page's say of its drop zone, which may come after the
    // window is gone.
    std::shared_ptr<WindowFileDrops> file_drops;
};

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* parts = static_cast<DesktopWindow::Parts*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = resolve_asset(parts->context->assets, path != nullptr ? path : "");
    log::debug(window_log_target, "Asset {} {}", base::sanitize_for_message(path != nullptr ? path : ""),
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
        log::warn(window_log_target, "Dropped a bridge message from outside the page");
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
        log::warn(window_log_target, "Dropped a bridge message without a valid token");
        return;
    }
    rest.remove_prefix(token_end + 1);
    auto id_end = rest.find(' ');
    if (id_end == std::string_view::npos || id_end == 0 || id_end > 64) {
        log::warn(window_log_target, "Dropped a bridge message without a call id");
        return;
    }
    auto& channel = *parts->channel;
    if (channel.invoker == nullptr) return;
    std::string id(rest.substr(0, id_end));
    rest.remove_prefix(id_end + 1);
    // "<page>:<number>"
    std::stop_token stop = channel.calls_stop(std::string_view(id).substr(0, id.find(':')));
    channel.invoker->invoke_message(rest, channel.answer_sink(std::move(id)), std::move(stop));
}

// The page's inbox message: it waits for the next answers and events.
gboolean on_inbox_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* parts = static_cast<DesktopWindow::Parts*>(data);
    const char* uri = parts->view != nullptr ? webkit_web_view_get_uri(parts->view) : nullptr;
    bool from_page = uri != nullptr && is_page_uri(uri) && jsc_value_is_string(value);
    gchar* raw = from_page ? jsc_value_to_string(value) : nullptr;
    // "<token> <page>": the page is the random name the script drew for the
    // document it runs in.
    std::string_view message = raw != nullptr ? raw : "";
    auto space = message.find(' ');
    std::string page(space != std::string_view::npos ? message.substr(space + 1) : "");
    bool valid = space != std::string_view::npos && message.substr(0, space) == parts->channel->token &&
                 !page.empty() && page.size() <= 32;
    g_free(raw);
    if (!valid) {
        log::warn(window_log_target, "Dropped a bridge inbox message from outside the page");
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    parts->channel->wait_for_mail(page, reply, jsc_value_get_context(value));
    return TRUE;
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
    // started (a click on a link) reaches the system opener. WebKit's own
    // verdict counts script the view ran, and what follows it for a while,
    // as the user's: it must also follow a press of the operator's own, as
    // the page's opener does.
    bool by_user =
        webkit_navigation_action_is_user_gesture(action) && webkit_navigation_action_get_mouse_button(action) <= 1;
    if (parts->plugins.url_opener && is_openable_url(target) && by_user && parts->input.take(g_get_monotonic_time())) {
        // The opener logs its own failure. The page's links ask through
        // "opener.open_url" and tell the operator; this path is left for a
        // link the page does not handle itself.
        (void)parts->opener->open_url(target);
    } else {
        log::debug(window_log_target, "Refused navigation to {}", base::sanitize_for_message(target));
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
    if (event == WEBKIT_LOAD_STARTED) log::debug(window_log_target, "Page load started: {}", shown);
    else if (event == WEBKIT_LOAD_FINISHED) log::debug(window_log_target, "Page load finished: {}", shown);
}

// A folder only the operator may enter: created so, and narrowed when it
// exists wider (an older run, a copied state folder).
bool make_private_dir(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat metadata {};
    if (::lstat(folder.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode) || metadata.st_uid != ::geteuid())
        return false;
    return (metadata.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// The web view's storage and cache live with the installer's other state,
// never in the user's shared data and cache folders: what the page stores
// may hold the operator's answers.
WebKitWebsiteDataManager* website_data_manager(const std::filesystem::path& web_data_dir) {
    if (!web_data_dir.empty()) {
        auto data = web_data_dir / "data";
        auto cache = web_data_dir / "cache";
        if (make_private_dir(web_data_dir) && make_private_dir(data) && make_private_dir(cache)) {
            return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        }
        log::warn(window_log_target, "Cannot make the folder {} private: the window keeps no web data on disk",
                  base::sanitize_for_message(web_data_dir.string()));
    }
    return webkit_website_data_manager_new_ephemeral();
}

// Seen before the view handles it, and handed on. A press of another
// mouse button opens a menu or pastes; it clicks nothing on the page.
gboolean on_real_input(GtkWidget*, GdkEvent* event, gpointer data) {
    bool counts = (event->type == GDK_KEY_PRESS && is_operator_key(event->key.keyval, event->key.is_modifier != 0)) ||
                  (event->type == GDK_BUTTON_PRESS && event->button.button == GDK_BUTTON_PRIMARY);
    if (counts) static_cast<DesktopWindow::Parts*>(data)->input.pressed(g_get_monotonic_time());
    return FALSE;
}

// No second window, ever.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

DesktopWindow::DesktopWindow(const AppContext& context, Plugins plugins, UrlOpener& opener,
                             std::filesystem::path web_data_dir)
    : parts_(std::make_unique<Parts>()) {
    auto& p = *parts_;
    p.context = &context;
    p.plugins = plugins;
    p.opener = &opener;
    p.page_opener.emplace(opener, p.input);
    p.channel->self_ = p.channel;

    WebKitWebsiteDataManager* data_manager = website_data_manager(web_data_dir);
    p.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(p.web_context, scheme.c_str(), serve_asset, &p, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(p.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::vantorel", G_CALLBACK(on_script_message), &p);
    webkit_user_content_manager_register_script_message_handler(content, message_handler_name);
    g_signal_connect(content, "script-message-with-reply-received::vantorel_inbox", G_CALLBACK(on_inbox_message), &p);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, inbox_handler_name, nullptr);
    std::string script = bridge_script(p.channel->token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    p.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p.web_context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(p.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A page of forms gains nothing from GL compositing, and on a machine
    // without a graphics card (a VM reached over remote desktop, a CI
    // display server) compositing falls to the software GL driver, whose
    // rendering threads brought the page process down under load.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(p.view, "decide-policy", G_CALLBACK(on_decide_policy), &p);
    g_signal_connect(p.view, "script-dialog", G_CALLBACK(on_script_dialog), &p);
    g_signal_connect(p.view, "create", G_CALLBACK(on_create), &p);
    g_signal_connect(p.view, "load-changed", G_CALLBACK(on_load_changed), &p);
    g_signal_connect(p.view, "button-press-event", G_CALLBACK(on_real_input), &p);
    g_signal_connect(p.view, "key-press-event", G_CALLBACK(on_real_input), &p);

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
    // Drops are the window's, not the web view's: the view hands the page no
    // file from another program, and makes a drop the page does not take a
    // navigation to the dropped file (dropped_files.h).
    gtk_drag_dest_unset(GTK_WIDGET(p.view));
    if (context.window.max_dropped_file_bytes > 0) {
        p.file_drops = std::make_shared<WindowFileDrops>(
            p.window, p.channel, DroppedFileLimits{.max_bytes = context.window.max_dropped_file_bytes});
    }
    g_signal_connect(p.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* parts = static_cast<Parts*>(data);
                         parts->open = false;
                         parts->channel->close();
                         parts->view = nullptr;
                         parts->window = nullptr;
                     }),
                     &p);
    gtk_widget_show_all(p.window);
    log::debug(window_log_target, "Window shown: {}x{}", context.window.width, context.window.height);
}

DesktopWindow::~DesktopWindow() {
    if (parts_->window != nullptr) gtk_widget_destroy(parts_->window);
    parts_->channel->close();
    parts_->channel->invoker = nullptr;
    if (parts_->web_context != nullptr) g_object_unref(parts_->web_context);
}

void DesktopWindow::attach(Invoker& invoker) {
    parts_->channel->invoker = &invoker;
    if (!parts_->file_drops) return;
    invoker.app().listen_to_page(
        std::string(file_drop_zone_event),
        [drops = std::weak_ptr(parts_->file_drops)](const nlohmann::json& payload, std::stop_token page) {
            if (auto alive = drops.lock()) alive->page_said(payload, std::move(page));
        });
}

void DesktopWindow::load() {
    if (parts_->view == nullptr) return;
    std::string uri = fmt::format("{}://app/{}", page_scheme, parts_->context->window.page);
    webkit_web_view_load_uri(parts_->view, uri.c_str());
}

EventSink& DesktopWindow::events() { return *parts_->channel; }
UrlOpener& DesktopWindow::page_opener() { return *parts_->page_opener; }
GtkWindow* DesktopWindow::gtk_window() const { return parts_->window ? GTK_WINDOW(parts_->window) : nullptr; }
WebKitWebView* DesktopWindow::web_view() const { return parts_->view; }
bool DesktopWindow::is_open() const { return parts_->open; }

}  // namespace installer_ui_lib::shell

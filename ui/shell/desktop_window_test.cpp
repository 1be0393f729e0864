// The native window's end of the bridge, in a real GTK window and WebKit web
// view (run under Xvfb): commands from the page, events from a worker
// thread, the token check, navigation away from the page, the page's opener
// and the policy.

#include "ui/shell/desktop_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <stop_token>
#include <thread>

#include "commons/base/log.h"
#include "tests/support/requirements.h"
#include "ui/shell/asset_resolver.h"
#include "ui/shell/main_thread.h"
#include "ui/testing/test_commands.h"
// Xlib's macros (Status, None, Bool) clash with names above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace installer_ui_lib::shell {
namespace {

using nlohmann::json;

template <typename Done>
bool spin_until(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void spin_for(std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    spin_until([&] { return std::chrono::steady_clock::now() > until; });
}

class NoDialogs final : public Dialogs {
public:
    std::vector<std::string> open_files(const OpenFileRequest&) override { return {}; }
    void save_file(const SaveFileRequest&, SaveFileReply reply) override { reply.answer(SaveFileAnswer::cancelled()); }
    void message(const MessageRequest&) override {}
};

// Each page script navigates away once, right after the bridge handed it
// something, and names the address it went for.
const std::map<std::string, std::string> gesture_scenarios = {
    {"after-answer", R"JS(
        window.__VANTOREL_IPC__.invoke("test_echo", {}).then(() => {
          location.href = "https://example.invalid/after-answer";
        });)JS"},
    {"after-rejection", R"JS(
        window.__VANTOREL_IPC__.invoke("test_reject", { error: "no" }).catch(() => {
          location.href = "tel:+4930123";
        });)JS"},
    {"after-event", R"JS(
        const ipc = window.__VANTOREL_IPC__;
        const stop = ipc.subscribe((name) => {
          if (name !== "ping") return;
          stop();
          location.href = "mailto:ops@example.invalid";
        });
        ipc.invoke("test_emit_from_worker", { event: "ping", payload: {} });)JS"},
    {"timer-after-answer", R"JS(
        window.__VANTOREL_IPC__.invoke("test_echo", {}).then(() => {
          setTimeout(() => { location.href = "https://example.invalid/timer"; }, 200);
        });)JS"},
};

// A window and what the application wires to it. A window starts a web
// process and a network process of its own, most of what a test here costs:
// one serves the suite's tests in turn, each on a page loaded afresh and
// with counts of its own. A test that works the window with real input (whose
// grace the next test would inherit), changes its opener, closes it or fails
// spends it, and the next test gets a new one.
struct WindowUnderTest {
    WindowUnderTest() = default;
    WindowUnderTest(const WindowUnderTest&) = delete;
    WindowUnderTest& operator=(const WindowUnderTest&) = delete;
    ~WindowUnderTest() {
        invoker.reset();
        window.reset();
        spin_for(std::chrono::milliseconds(50));
    }

    std::list<std::pair<std::string, std::string>> stored;  // path, compressed content
    std::vector<EmbeddedAsset> entries;
    std::optional<AppContext> context;
    testing::RecordingUrlOpener opener;
    NoDialogs dialogs;
    std::unique_ptr<DesktopWindow> window;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<Invoker> invoker;
    int calls = 0;
    std::stop_token last_call_stop;
    bool spent = false;
};

class DesktopWindowTest : public ::testing::Test {
protected:
    static WindowUnderTest& window_under_test() {
        if (shared_window_ == nullptr || shared_window_->spent || shared_window_->window == nullptr) {
            shared_window_.reset();
            shared_window_ = std::make_unique<WindowUnderTest>();
        }
        return *shared_window_;
    }

    static void TearDownTestSuite() { shared_window_.reset(); }

    void SetUp() override {
        INSTALLER_REQUIRE(gtk_init_check(nullptr, nullptr),
                          "no display: CTest runs this test under xvfb-run (Debian package xvfb)");
        if (window_ != nullptr) {
            calls_ = 0;
            last_call_stop_ = {};
            ASSERT_TRUE(loads([&] { window_->load(); }));
            return;
        }
        add_asset("/index.html",
                  "<!doctype html><html><head><title>bridge test</title></head><body><p>page</p></body></html>");
        // Pages whose own script acts on a bridge answer, rejection or
        // event: nothing the test runs in the view is involved, since the
        // view's own script API counts as a user's action.
        for (const auto& [name, script] : gesture_scenarios) {
            add_asset("/" + name + ".html", "<!doctype html><html><head><title>" + name + "</title><script src=\"/" +
                                                name + ".js\"></script></head><body></body></html>");
            add_asset("/" + name + ".js", script);
        }
        // A page whose script asks the opener for an address on each click,
        // right-button press and key press, as a page with links in buttons
        // would.
        add_asset("/opener.html",
                  "<!doctype html><html><head><title>opener</title><script src=\"/opener.js\"></script></head>"
                  "<body></body></html>");
        add_asset("/opener.js", R"JS(
            const open = (url) => window.__VANTOREL_IPC__.invoke("opener.open_url", { url }).catch(() => {});
            document.addEventListener("DOMContentLoaded", () => {
              for (const element of [document.documentElement, document.body])
                element.style = "margin:0;width:100%;height:100%";
            });
            document.addEventListener("contextmenu", (event) => event.preventDefault());
            document.addEventListener("mousedown", (event) => {
              if (event.button === 2) open("https://example.invalid/right-button");
            });
            document.addEventListener("click", () => {
              open("https://example.invalid/click");
              open("https://example.invalid/click-again");
            });
            document.addEventListener("keydown", () => open("mailto:ops@example.invalid"));)JS");
        // A worker script of the page's own, as the configuration import has.
        add_asset("/assets/echo-worker.js", "onmessage = (event) => postMessage('echo ' + event.data);");
        std::sort(entries_.begin(), entries_.end(),
                  [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; });
        context_.emplace(AppContext{.product_name = "Test",
                                    .window = {.title = "Bridge test", .width = 640, .height = 480},
                                    .assets = AssetStore(entries_)});
        window_ = std::make_unique<DesktopWindow>(*context_, Plugins{true, true}, opener_);
        // As the application wires it: the page's commands reach the opener
        // through the window.
        app_ = std::make_unique<AppHandle>(window_->events(), dialogs_, window_->page_opener(), CommandLineValues{});
        invoker_ = std::make_unique<Invoker>(*app_, Plugins{true, true}, [&shared = shared_](CommandCall& call) {
            ++shared.calls;
            shared.last_call_stop = call.stop;
            return testing::test_commands(call, shared.opener);
        });
        window_->attach(*invoker_);
        ASSERT_TRUE(loads([&] { window_->load(); }));
    }

    // Whether the page that `start` loads finishes loading.
    bool loads(const std::function<void()>& start) {
        bool loaded = false;
        g_signal_connect(window_->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        start();
        bool finished = spin_until([&] { return loaded; });
        g_signal_handlers_disconnect_matched(window_->web_view(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
        return finished;
    }

    void TearDown() override {
        testing::join_test_workers();
        if (HasFailure()) spend_window();
    }

    void spend_window() { shared_.spent = true; }

    // Runs an async function body in the page and answers its string result.
    std::string run(const std::string& body) {
        struct Outcome {
            bool done = false;
            std::string text;
        } outcome;
        webkit_web_view_call_async_javascript_function(
            window_->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value != nullptr) {
                    gchar* text = jsc_value_to_string(value);
                    out->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out->text = std::string("error: ") + error->message;
                    g_error_free(error);
                }
                out->done = true;
            },
            &outcome);
        EXPECT_TRUE(spin_until([&] { return outcome.done; }));
        return outcome.text;
    }

    // A link to `address` over the whole page, where a click lands; the view
    // once it is shown, else null.
    GtkWidget* show_link_over_the_window(const std::string& address) {
        run(R"JS(
            const link = document.createElement("a");
            link.href = )JS" +
            nlohmann::json(address).dump() + R"JS(;
            link.textContent = "docs";
            link.style = "position:fixed;left:0;top:0;width:100vw;height:100vh;display:block";
            document.body.appendChild(link);
            return "";)JS");
        GtkWidget* view = GTK_WIDGET(window_->web_view());
        bool shown = spin_until([&] { return gtk_widget_get_window(view) != nullptr && gtk_widget_get_mapped(view); });
        return shown ? view : nullptr;
    }

    void add_asset(std::string path, std::string_view content) {
        auto& stored = stored_.emplace_back(std::move(path), compress_asset(content));
        entries_.push_back(
            {stored.first, reinterpret_cast<const unsigned char*>(stored.second.data()), stored.second.size()});
    }

    void load(const std::string& path) {
        std::string uri = "vantorel://app" + path;
        webkit_web_view_load_uri(window_->web_view(), uri.c_str());
    }

    std::string current_uri() const {
        const char* uri = webkit_web_view_get_uri(window_->web_view());
        return uri != nullptr ? uri : "";
    }

    static inline std::unique_ptr<WindowUnderTest> shared_window_;
    WindowUnderTest& shared_ = window_under_test();
    std::list<std::pair<std::string, std::string>>& stored_ = shared_.stored;
    std::vector<EmbeddedAsset>& entries_ = shared_.entries;
    std::optional<AppContext>& context_ = shared_.context;
    testing::RecordingUrlOpener& opener_ = shared_.opener;
    NoDialogs& dialogs_ = shared_.dialogs;
    std::unique_ptr<DesktopWindow>& window_ = shared_.window;
    std::unique_ptr<AppHandle>& app_ = shared_.app;
    std::unique_ptr<Invoker>& invoker_ = shared_.invoker;
    int& calls_ = shared_.calls;
    std::stop_token& last_call_stop_ = shared_.last_call_stop;
};

constexpr const char* settle = R"JS(
  const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
)JS";

TEST_F(DesktopWindowTest, InvokeResolvesAndAnUnknownCommandRejects) {
    auto outcome = json::parse(run(std::string(settle) + R"JS(
        const ipc = window.__VANTOREL_IPC__;
        return JSON.stringify({
          echo: await settle(ipc.invoke("test_echo", { text: "<b>x</b>", n: 1 })),
          failed: await settle(ipc.invoke("test_reject", { error: "Failed to parse config: bad" })),
          unknown: await settle(ipc.invoke("test_echo2", {})),
        });)JS"));
    EXPECT_EQ(outcome["echo"], (json{{"ok", true}, {"value", {{"text", "<b>x</b>"}, {"n", 1}}}}));
    EXPECT_EQ(outcome["failed"], (json{{"ok", false}, {"error", "Failed to parse config: bad"}}));
    EXPECT_EQ(outcome["unknown"], (json{{"ok", false}, {"error", "Command test_echo2 not found"}}));
}

TEST_F(DesktopWindowTest, AnEventFromAWorkerThreadReachesTheListener) {
    auto payload = run(R"JS(
        const ipc = window.__VANTOREL_IPC__;
        const heard = new Promise((resolve) => {
          const stop = ipc.subscribe((name, payload) => {
            if (name === "install-progress") { stop(); resolve(payload); }
          });
        });
        await ipc.invoke("test_emit_from_worker", { event: "install-progress", payload: { id: "k8s", weight: 600 } });
        return JSON.stringify(await heard);)JS");
    EXPECT_EQ(json::parse(payload), (json{{"id", "k8s"}, {"weight", 600}}));
}

TEST_F(DesktopWindowTest, EventsSentBeforeAnAnswerArriveBeforeIt) {
    auto outcome = run(R"JS(
        const ipc = window.__VANTOREL_IPC__;
        const heard = [];
        const stop = ipc.subscribe((name, payload) => { if (name === "step") heard.push(payload.n); });
        const seen = [];
        for (let n = 0; n < 20; ++n) {
          await ipc.invoke("test_emit_from_worker", { event: "step", payload: { n } });
          seen.push(heard.length);
        }
        stop();
        return JSON.stringify({ heard, seen });)JS");
    json expected_order = json::array();
    json expected_seen = json::array();
    for (int n = 0; n < 20; ++n) {
        expected_order.push_back(n);
        expected_seen.push_back(n + 1);
    }
    EXPECT_EQ(json::parse(outcome), (json{{"heard", expected_order}, {"seen", expected_seen}}));
}

TEST_F(DesktopWindowTest, AReloadedPageGetsAnswersAndEvents) {
    ASSERT_TRUE(loads([&] { webkit_web_view_reload(window_->web_view()); }));
    auto payload = run(R"JS(
        const ipc = window.__VANTOREL_IPC__;
        const heard = new Promise((resolve) => ipc.subscribe((name, payload) => resolve(payload)));
        const echoed = await ipc.invoke("test_echo", { again: true });
        await ipc.invoke("test_emit_from_worker", { event: "after-reload", payload: { ok: 1 } });
        return JSON.stringify({ echoed, heard: await heard });)JS");
    EXPECT_EQ(json::parse(payload), (json{{"echoed", {{"again", true}}}, {"heard", {{"ok", 1}}}}));
}

// A page's calls are stopped once no page can take their answers: when a
// reloaded page takes the window over, and when the window closes.
TEST_F(DesktopWindowTest, APagesCallsStopWhenItIsReplacedOrTheWindowCloses) {
    const std::string echo = R"JS(return JSON.stringify(await window.__VANTOREL_IPC__.invoke("test_echo", {}));)JS";
    ASSERT_EQ(run(echo), "{}");
    const std::stop_token first = last_call_stop_;
    ASSERT_TRUE(first.stop_possible());
    EXPECT_FALSE(first.stop_requested());

    ASSERT_TRUE(loads([&] { webkit_web_view_reload(window_->web_view()); }));
    ASSERT_EQ(run(echo), "{}");
    const std::stop_token second = last_call_stop_;
    EXPECT_TRUE(first.stop_requested());
    EXPECT_FALSE(second.stop_requested());

    invoker_.reset();
    window_.reset();
    EXPECT_TRUE(second.stop_requested());
}

TEST_F(DesktopWindowTest, AMessageWithoutTheTokenReachesNoCommand) {
    auto answer = run(R"JS(
        window.webkit.messageHandlers.vantorel.postMessage(
          JSON.stringify({ token: "guessed", id: "x:1", cmd: "test_echo", args: {} }));
        window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify({ id: "x:2", cmd: "test_echo" }));
        // Nor can a guessed inbox message take the answers away from the page.
        const inbox = await window.webkit.messageHandlers.vantorel_inbox.postMessage("guessed").then(
          () => "answered", () => "refused");
        return JSON.stringify({ inbox, last: await window.__VANTOREL_IPC__.invoke("test_echo", { last: true }) });)JS");
    EXPECT_EQ(json::parse(answer), (json{{"inbox", "refused"}, {"last", {{"last", true}}}}));
    EXPECT_EQ(calls_, 1);
}

TEST_F(DesktopWindowTest, MalformedCallsAreAnsweredNotDropped) {
    auto outcome = json::parse(run(std::string(settle) + R"JS(
        const ipc = window.__VANTOREL_IPC__;
        return JSON.stringify({
          surrogateArgument: await settle(ipc.invoke("test_echo", { text: "\ud800" })),
          surrogateName: await settle(ipc.invoke("test_\udc00echo", {})),
          deep: await settle(ipc.invoke("test_echo", JSON.parse("[".repeat(300) + "]".repeat(300)))),
          huge: await settle(ipc.invoke("test_echo", { text: "a".repeat(17 * 1024 * 1024) })),
          throws: await settle(ipc.invoke("test_emit_from_worker", { event: 5 })),
          after: await settle(ipc.invoke("test_echo", { still: "here" })),
        });)JS"));
    auto rejected_with = [&](const char* key, const std::string& reason) {
        SCOPED_TRACE(key);
        EXPECT_EQ(outcome[key]["ok"], false);
        ASSERT_TRUE(outcome[key]["error"].is_string()) << outcome[key];
        EXPECT_TRUE(outcome[key]["error"].get<std::string>().starts_with(reason)) << outcome[key];
    };
    rejected_with("surrogateArgument", "malformed message");
    rejected_with("surrogateName", "malformed message");
    rejected_with("deep", "message refused: nested deeper than 256 levels");
    rejected_with("huge", "message refused");
    rejected_with("throws", "[json.exception.type_error.302]");
    EXPECT_EQ(outcome["after"], (json{{"ok", true}, {"value", {{"still", "here"}}}}));
    EXPECT_EQ(calls_, 2);  // only the throwing command and the last one reached the application
}

TEST_F(DesktopWindowTest, ScriptNavigationNeverLeavesThePageNorOpensAnything) {
    const std::string page = current_uri();
    EXPECT_EQ(page, "vantorel://app/index.html");
    // Script run through the view's API counts as a user's action, and so do
    // short timers it sets: the page's own navigations start from a timer
    // past that grace.
    run(R"JS(
        setTimeout(() => {
          location.href = "https://example.invalid/docs";
          location.href = "file:///etc/passwd";
          const link = document.createElement("a");
          link.href = "mailto:ops@example.invalid";
          link.target = "_blank";
          document.body.appendChild(link);
          link.click();
          window.open("https://example.invalid/popup");
          setTimeout(() => { location.href = "tel:+4930123"; document.title = "done"; }, 10);
        }, 1200);
        return "";)JS");
    EXPECT_TRUE(spin_until([&] { return run("return document.title;") == "done"; }, std::chrono::seconds(10)));
    spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(opener_.opened(), std::vector<std::string>{});
    EXPECT_EQ(current_uri(), page);
    EXPECT_EQ(run("return typeof window.__VANTOREL_IPC__;"), "object");
}

TEST_F(DesktopWindowTest, ANavigationRightAfterABridgeAnswerRejectionOrEventOpensNothing) {
    const std::map<std::string, std::string> targets = {
        {"after-answer", "https://example.invalid/after-answer"},
        {"after-rejection", "tel:+4930123"},
        {"after-event", "mailto:ops@example.invalid"},
        {"timer-after-answer", "https://example.invalid/timer"},
    };
    for (const auto& [scenario, target] : targets) {
        SCOPED_TRACE(scenario);
        installer_commons::base::log::CaptureSink capture;
        const auto opened_before = opener_.opened().size();
        load("/" + scenario + ".html");
        // Either the opener is handed the address or the window refuses it.
        EXPECT_TRUE(spin_until([&] {
            return opener_.opened().size() > opened_before ||
                   !capture.matching("Refused navigation to " + target).empty();
        }));
        EXPECT_EQ(opener_.opened().size(), opened_before) << opener_.opened().back();
        EXPECT_EQ(current_uri(), "vantorel://app/" + scenario + ".html");
    }
}

TEST_F(DesktopWindowTest, ScriptTheViewRunsOpensNothingWithoutTheOperatorsInput) {
    // WebKit counts script run through the view's API as the user's action;
    // no key or button was pressed, so the address stays closed.
    installer_commons::base::log::CaptureSink capture;
    run(R"JS(location.href = "https://example.invalid/from-the-view"; return "";)JS");
    EXPECT_TRUE(spin_until([&] {
        return !opener_.opened().empty() ||
               !capture.matching("Refused navigation to https://example.invalid/from-the-view").empty();
    }));
    EXPECT_EQ(opener_.opened(), std::vector<std::string>{});
}

TEST_F(DesktopWindowTest, AClickOnALinkOpensItInTheSystem) {
    spend_window();
    GtkWidget* view = show_link_over_the_window("https://example.invalid/docs");
    ASSERT_NE(view, nullptr);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
        event->button.x = 40;
        event->button.y = 40;
        event->button.button = 1;
        event->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        gtk_widget_event(view, event);
        gdk_event_free(event);
        spin_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(spin_until([&] { return !opener_.opened().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(opener_.opened(), std::vector<std::string>{"https://example.invalid/docs"});
}

// Real presses through the X server (XTest), which GTK and the page see as a
// person's mouse and keyboard.
class XTestInput {
public:
    explicit XTestInput(GtkWidget* view) : display_(XOpenDisplay(nullptr)), view_(view) {}
    ~XTestInput() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool usable() const {
        int event_base, error_base, major, minor;
        return display_ != nullptr && XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
    }

    void click(unsigned button) {
        focus();
        gint x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(view_), &x, &y);
        XTestFakeMotionEvent(display_, -1, x + 40, y + 40, CurrentTime);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XSync(display_, False);
    }

    void key(KeySym symbol) {
        focus();
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        if (code == 0) ADD_FAILURE() << "the display's keyboard map has no key for " << XKeysymToString(symbol);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

private:
    // No window manager runs on the test display: the window has the
    // keyboard only when it is given it.
    void focus() {
        gtk_widget_grab_focus(view_);
        XSetInputFocus(display_, gdk_x11_window_get_xid(gtk_widget_get_window(gtk_widget_get_toplevel(view_))),
                       RevertToParent, CurrentTime);
        XSync(display_, False);
    }

    Display* display_;
    GtkWidget* view_;
};

TEST_F(DesktopWindowTest, ThePagesOpenerOpensOneAddressForEachClickOrKeyPressOfTheOperator) {
    spend_window();
    ASSERT_TRUE(loads([&] { load("/opener.html"); }));
    GtkWidget* view = GTK_WIDGET(window_->web_view());
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_window(view) != nullptr && gtk_widget_get_mapped(view); }));
    XTestInput input(view);
    ASSERT_TRUE(input.usable()) << "the display has no XTest extension";

    // The script's own call, with an address far longer than a log line.
    const std::string long_address = "https://example.invalid/" + std::string(1000, 'a');
    struct Step {
        std::string what;
        std::function<void()> act;
        std::vector<std::string> opened;   // in this order
        std::vector<std::string> refused;  // at the start of the address
    };
    std::vector<Step> steps = {
        {"script alone, which WebKit counts as the user's",
         [&] {
             run(R"JS(window.__VANTOREL_IPC__.invoke("opener.open_url", { url: ")JS" + long_address +
                 R"JS(" }).catch(() => {}); return "";)JS");
         },
         {},
         {"https://example.invalid/aaaa"}},
        {"a right-button press", [&] { input.click(3); }, {}, {"https://example.invalid/right-button"}},
        {"a click, whose script asks twice",
         [&] { input.click(1); },
         {"https://example.invalid/click"},
         {"https://example.invalid/click-again"}},
    };
    // A modifier pressed on its own (as when switching windows) is no
    // gesture: the page's keydown handler asks, and is refused.
    for (KeySym modifier : {XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L, XK_ISO_Level3_Shift}) {
        steps.push_back({std::string("a bare ") + XKeysymToString(modifier),
                         [&input, modifier] { input.key(modifier); },
                         {},
                         {"mailto:ops@example.invalid"}});
    }
    steps.push_back({"a key press", [&] { input.key(XK_a); }, {"mailto:ops@example.invalid"}, {}});
    installer_commons::base::log::CaptureSink capture;
    std::vector<std::string> opened;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        capture.clear();
        step.act();
        auto refused = [&](const std::string& address) { return capture.matching("Refused to open " + address); };
        EXPECT_TRUE(spin_until(
            [&] {
                bool all = opener_.opened().size() >= opened.size() + step.opened.size();
                for (const auto& address : step.refused) all = all && !refused(address).empty();
                return all;
            },
            std::chrono::seconds(20)));
        // Whatever else the step would have set off has arrived by now.
        spin_for(std::chrono::milliseconds(300));
        opened.insert(opened.end(), step.opened.begin(), step.opened.end());
        EXPECT_EQ(opener_.opened(), opened);
        for (const auto& address : step.refused) {
            auto records = refused(address);
            ASSERT_EQ(records.size(), 1u) << address;
            EXPECT_EQ(records[0].level, installer_commons::base::log::Level::warn);
            EXPECT_LT(records[0].text.size(), 400u);
        }
    }
    EXPECT_EQ(current_uri(), "vantorel://app/opener.html");
}

TEST_F(DesktopWindowTest, AnAddressTheSystemCannotOpenIsLoggedOnceAndThePageHearsWhy) {
    spend_window();
    opener_.fail_as_without_browser();
    GtkWidget* view = show_link_over_the_window("https://example.invalid/by-link");
    ASSERT_NE(view, nullptr);
    XTestInput input(view);
    ASSERT_TRUE(input.usable()) << "the display has no XTest extension";
    installer_commons::base::log::CaptureSink capture;
    // A link the page leaves to the window: the opener's own line, and no
    // second one from the window.
    input.click(1);
    EXPECT_TRUE(spin_until([&] { return opener_.opened().size() == 1; }));
    spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(capture.matching("https://example.invalid/by-link").size(), 1u);

    // A link the page opens itself, as the wizard's do: the page hears the
    // reason, to tell the operator.
    run(R"JS(
        const link = document.querySelector("a");
        link.href = "https://example.invalid/by-page";
        link.addEventListener("click", (event) => {
          event.preventDefault();
          window.__VANTOREL_IPC__.invoke("opener.open_url", { url: link.href }).catch((error) => { window.refusal = error; });
        });
        return "";)JS");
    capture.clear();
    input.click(1);
    std::string refusal;
    EXPECT_TRUE(spin_until([&] {
        refusal = run(R"JS(return window.refusal ?? "";)JS");
        return !refusal.empty();
    }));
    EXPECT_EQ(refusal, "Failed to open https://example.invalid/by-page: Operation not supported");
    spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(capture.matching("https://example.invalid/by-page").size(), 1u);
    EXPECT_EQ(current_uri(), "vantorel://app/index.html");
}

TEST_F(DesktopWindowTest, WaitingForTheMainThreadFromItRunsAtOnce) {
    // As a setup hook does before the main loop runs.
    bool ran = false;
    run_on_main_and_wait([&] { ran = true; });
    EXPECT_TRUE(ran);
    bool from_worker = false;
    std::jthread worker([&] { run_on_main_and_wait([&] { from_worker = true; }); });
    EXPECT_TRUE(spin_until([&] { return from_worker; }, std::chrono::seconds(10)));
}

TEST_F(DesktopWindowTest, AssetsCarryTheContentSecurityPolicy) {
    auto policy = run(R"JS(
        const response = await fetch("/some/route");
        return response.headers.get("content-security-policy") + "|" + (await response.text()).includes("<p>page</p>");)JS");
    EXPECT_EQ(policy, std::string(content_security_policy) + "|true");
}

// The page reads imported files in a worker of its own assets (served with
// the script type, under the policy); a worker from anywhere else is refused.
TEST_F(DesktopWindowTest, APageRunsWorkersFromItsOwnAssetsOnly) {
    auto outcome = json::parse(run(R"JS(
        const answer = (worker) => new Promise((resolve) => {
          worker.onmessage = (event) => resolve(String(event.data));
          worker.onerror = (event) => { event.preventDefault(); resolve("refused"); };
          worker.postMessage("ping");
        });
        const start = (url, options) => {
          try { return answer(new Worker(url, options)); } catch (error) { return "refused"; }
        };
        const inline = URL.createObjectURL(new Blob(["postMessage('ran')"], { type: "text/javascript" }));
        return JSON.stringify({
          classic: await start("/assets/echo-worker.js"),
          module: await start("/assets/echo-worker.js", { type: "module" }),
          inline: await start(inline),
        });)JS"));
    EXPECT_EQ(outcome, (json{{"classic", "echo ping"}, {"module", "echo ping"}, {"inline", "refused"}}));
}

}  // namespace
}  // namespace installer_ui_lib::shell

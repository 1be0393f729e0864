// The configuration export with the real GTK save dialog (under Xvfb): the
// command shows the dialog without holding the window's thread, the operator
// accepts the proposed name with Return, and the file lands owner-only in
// the folder the dialog started in.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "commons/base/files.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_to_value.h"
#include "tests/support/requirements.h"
#include "tests/support/test_files.h"
#include "ui/command_dispatcher.h"
#include "ui/shell/gtk_dialogs.h"
#include "ui/shell/invoker.h"
#include "ui/test_app.h"
// Xlib's macros (Status, None, Bool) clash with names above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "ui/testing/x11_windows.h"

namespace installer_ui_lib {
namespace {

using nlohmann::json;

template <typename Done>
bool spin_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The screen with the dialog, for a person to look at (PPM, into
// SCREENSHOT_DIR). The root window is taken: a dialog's own window may not
// be readable while its frame is still being composed.
void keep_screenshot(Display* display) {
    const char* folder = std::getenv("SCREENSHOT_DIR");
    if (folder == nullptr) return;
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, root, &attributes)) return;
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        ADD_FAILURE() << "no picture of the screen";
        return;
    }
    std::ofstream out(std::filesystem::path(folder) / "export-dialog.ppm", std::ios::binary);
    out << "P6\n" << attributes.width << " " << attributes.height << "\n255\n";
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            out.put(static_cast<char>((pixel >> 16) & 0xff)).put(static_cast<char>((pixel >> 8) & 0xff));
            out.put(static_cast<char>(pixel & 0xff));
        }
    }
    XDestroyImage(image);
}

TEST(ExportDialog, TheOperatorSavesWithTheProposedNameInTheRealDialog) {
    INSTALLER_REQUIRE(gtk_init_check(nullptr, nullptr),
                      "no display: CTest runs this test under xvfb-run (Debian package xvfb)");
    auto folder = installer_commons::base::TempDir::create("export-dialog-").value();
    // The dialog starts in the working folder when the command names none.
    ASSERT_EQ(::chdir(folder.path().c_str()), 0);
    ::setenv("HOME", folder.path().c_str(), 1);

    testing::RecordingEvents events;
    shell::GtkDialogs dialogs(nullptr);
    testing::NoOpener opener;
    shell::AppHandle app(events, dialogs, opener, shell::CommandLineValues{});
    shell::Invoker invoker(app, shell::Plugins{}, command_dispatcher);

    const json config = {{"settings", {{"name", "from the dialog"}, {"env", "yes"}}}, {"install_steps", {"k8s"}}};
    testing::AnswerBox box;
    invoker.invoke("download_config", json{{"config", config}}.dump(), box.sink());

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::optional<Window> dialog;
    ASSERT_TRUE(spin_until([&] {
        dialog = testing::find_window(display, DefaultRootWindow(display), "Export configuration");
        return dialog.has_value();
    })) << "the save dialog did not show";
    // Let it draw and take the focus its name field asks for.
    spin_until([] { return false; }, std::chrono::seconds(1));
    keep_screenshot(display);
    EXPECT_FALSE(box.wait(std::chrono::seconds(0)).has_value()) << "answered before the operator chose";

    XSetInputFocus(display, *dialog, RevertToParent, CurrentTime);
    XSync(display, False);
    spin_until([] { return false; }, std::chrono::seconds(1));
    KeyCode key = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);

    ASSERT_TRUE(spin_until([&] { return box.wait(std::chrono::seconds(0)).has_value(); }))
        << "the dialog's choice never answered the command";
    EXPECT_EQ(box.wait(), testing::resolved(nullptr));
    XCloseDisplay(display);

    const auto exported = folder.path() / "config.yaml";
    auto document = installer_commons::platform::yaml::parse_yaml(installer_tests::read_file(exported));
    ASSERT_TRUE(document) << document.error().text();
    EXPECT_EQ(installer_commons::platform::yaml::yaml_to_value(document->root()).value(), config);
    struct stat info {};
    ASSERT_EQ(::stat(exported.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600);
    ::chdir("/");
}

}  // namespace
}  // namespace installer_ui_lib

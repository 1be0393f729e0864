// Start-up of the program's window side by side with a bare GTK + WebKitGTK
// window and Chromium in app mode, all showing the same page on the current X
// display (run it under Xvfb): time until the window is mapped, until the
// page has painted (the window holds many colours: anti-aliased text), and
// the PSS of every process the start spawned, once painted.
//
//   window_startup_bench <program> <bare_webview> <frontend/dist> [runs]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include "ui/testing/x11_windows.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using installer_ui_lib::testing::find_window;

bool painted(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::set<unsigned long> seen;
    for (int y = 0; y < attributes.height && seen.size() < 16; y += 2)
        for (int x = 0; x < attributes.width && seen.size() < 16; x += 2) seen.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return seen.size() >= 16;
}

// Every process descended from the root, the root included.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        children[parent].push_back(pid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (pid_t child : children[tree[i]]) tree.push_back(child);
    return tree;
}

long pss_kib(pid_t pid) {
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(rollup, line))
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    return 0;
}

struct Figures {
    double mapped = -1;
    double painted = -1;
    long pss_mib = 0;
    std::size_t processes = 0;
};

Figures measure(Display* display, const std::vector<std::string>& command, const std::string& title) {
    auto started = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        std::vector<char*> argv;
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(child, child);
    Figures figures;
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    std::optional<Window> window;
    int status = 0;
    while (seconds() < 30) {
        if (!window && waitpid(child, &status, WNOHANG) == child) return figures;  // never showed a window
        if (!window && (window = find_window(display, DefaultRootWindow(display), title))) figures.mapped = seconds();
        if (window && painted(display, *window)) {
            figures.painted = seconds();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the processes settle into what a user would see, then weigh them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long total = 0;
    auto tree = process_tree(child);
    for (pid_t pid : tree) total += pss_kib(pid);
    figures.pss_mib = total / 1024;
    figures.processes = tree.size();
    for (pid_t pid : tree) kill(pid, SIGTERM);
    kill(-child, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fmt::print(stderr, "usage: window_startup_bench <program> <bare_webview> <frontend/dist> [runs]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        fmt::print(stderr, "window_startup_bench: no X display (run it under xvfb-run)\n");
        return 2;
    }
    int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    std::string dist = argv[3];
    const char* title = "Vantorel Installer";
    auto state = std::filesystem::temp_directory_path() / fmt::format("window-bench-{}", getpid());
    setenv("INSTALLER_STATE_DIR", state.c_str(), 1);
    auto profile = state / "chromium";
    // Chromium needs an HTTP origin for the page's absolute asset paths.
    pid_t server = fork();
    if (server == 0) {
        execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dist.c_str(), "18931",
               nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    struct Contender {
        std::string name;
        std::vector<std::string> command;
    };
    std::vector<Contender> contenders = {
        {"program", {argv[1]}},
        {"bare WebKitGTK", {argv[2], dist, title}},
        {"chromium --app",
         {"chromium", "--app=http://127.0.0.1:18931/index.html", "--user-data-dir=" + profile.string(),
          "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--window-size=1200,800"}},
    };
    // Chromium refuses to run as root with its sandbox on.
    if (geteuid() == 0) contenders.back().command.push_back("--no-sandbox");
    fmt::print("{:<16} {:>12} {:>12} {:>10} {:>10}\n", "", "mapped (s)", "painted (s)", "PSS (MB)", "processes");
    for (const auto& contender : contenders) {
        for (int run = 0; run < runs; ++run) {
            auto figures = measure(display, contender.command, title);
            // Chromium refuses to run as root with its sandbox on.
            if (geteuid() == 0) contenders.back().command.push_back("--no-sandbox");
            fmt::print("{:<16} {:>12.2f} {:>12.2f} {:>10} {:>10}\n", contender.name, figures.mapped, figures.painted,
                       figures.pss_mib, figures.processes);
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(state);
    XCloseDisplay(display);
    return 0;
}

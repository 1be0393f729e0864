// Start-up of the program's window side by side with a bare GTK + WebKitGTK
// window and Chromium in app mode, all showing the same page on the current X
// display (run it under Xvfb). For each: the time until a window of the
// started process tree is mapped, until the page has painted (the step bar's
// colour is on screen among many others: anti-aliased text), and the memory
// of every process the start spawned, once painted (those that left their
// parent included: Chromium's crash handler). The three take turns
// round by round, so a change in the machine's load falls on all of them; the
// summary holds the medians.
//
// Memory is weighed two ways, and neither is free of other programs. PSS
// charges each shared page in equal parts to every process that maps it, so
// another program using the same libraries (a WebKitGTK window, a Chromium)
// takes part of a contender's share: one idle WebKitGTK window elsewhere
// moved the program from 0.70x Chromium's to 0.44x. USS counts the pages a
// process alone maps (Private_Clean plus Private_Dirty): what the contender's
// processes share among themselves is left out, and so is a page that a
// program elsewhere maps too (another Chromium running took about 80 MB of
// code out of Chromium's USS). So the bench names the WebKit and Chromium
// processes it finds outside its own trees: figures to compare come from a
// run without them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The step bar's background: drawn only once the page's script has rendered.
constexpr unsigned long page_colour = 0xf1f4f9;
constexpr std::size_t painted_colours = 16;

bool painted(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::set<unsigned long> seen;
    for (int y = 0; y < attributes.height; y += 2)
        for (int x = 0; x < attributes.width; x += 2) seen.insert(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return seen.size() >= painted_colours && seen.contains(page_colour);
}

std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

bool descends_from(pid_t pid, pid_t root) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (pid == root) return true;
        auto parent = parent_of(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

std::optional<pid_t> window_pid(Display* display, Window window) {
    Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// A viewable top-level window, bigger than a tooltip, of a process that the
// start spawned. Without a window manager the top-level windows are the
// root's children.
std::optional<Window> started_window(Display* display, pid_t root_pid) {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
            attributes.width < 200 || attributes.height < 200)
            continue;
        auto pid = window_pid(display, children[i]);
        if (pid && descends_from(*pid, root_pid)) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Every process descended from the root, the root included.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        if (auto parent = parent_of(pid)) children[*parent].push_back(pid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (pid_t child : children[tree[i]]) tree.push_back(child);
    return tree;
}

struct Memory {
    long pss_kib = 0;
    long uss_kib = 0;
};

Memory memory_of(pid_t pid) {
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    Memory memory;
    while (std::getline(rollup, line)) {
        if (line.starts_with("Pss:")) memory.pss_kib = std::atol(line.c_str() + 4);
        if (line.starts_with("Private_Clean:")) memory.uss_kib += std::atol(line.c_str() + 14);
        if (line.starts_with("Private_Dirty:")) memory.uss_kib += std::atol(line.c_str() + 14);
    }
    return memory;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A process that shares pages with the contenders: one that maps WebKitGTK
// (a web process, or a program with a web view) or is a Chromium. Its name
// ("WebKitWebProcess", "chromium"), or nothing.
std::optional<std::string> browser_process(pid_t pid) {
    std::string command = read_text(fmt::format("/proc/{}/cmdline", pid));
    std::string program = std::filesystem::path(command.substr(0, command.find('\0'))).filename();
    if (program.find("chrom") != std::string::npos || program.find("headless_shell") != std::string::npos)
        return program;
    // Another user's process keeps its maps to itself; its name then
    // decides.
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libwebkit2gtk") != std::string::npos || line.find("libwebkitgtk") != std::string::npos)
            return program.empty() ? std::string("a WebKitGTK program") : program;
    if (program.starts_with("WebKit")) return program;
    return std::nullopt;
}

// The WebKit and Chromium processes on the machine outside the trees given,
// as "pid name".
std::vector<std::string> browsers_outside(const std::vector<pid_t>& own) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || pid == getpid() || std::find(own.begin(), own.end(), pid) != own.end()) continue;
        if (auto name = browser_process(pid)) found.push_back(fmt::format("{} {}", pid, *name));
    }
    return found;
}

void warn_of_browsers(const std::vector<std::string>& found) {
    if (found.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < found.size() && i < 8; ++i) list += (i ? ", " : "") + found[i];
    if (found.size() > 8) list += fmt::format(", and {} more", found.size() - 8);
    fmt::print(
        "warning: {} WebKit or Chromium processes outside this bench's trees are running ({}): they share pages "
        "with the contenders, which lowers their PSS and USS\n",
        found.size(), list);
}

struct Figures {
    double mapped = -1;
    double painted = -1;
    double pss_mib = -1;
    double uss_mib = -1;
    double processes = -1;
    // WebKit and Chromium processes outside the bench's trees at weighing.
    std::vector<std::string> browsers_outside;
};

pid_t spawn(const std::vector<std::string>& command, const std::filesystem::path& output) {
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        int log = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(child, child);
    return child;
}

// The processes of the contender running now. This process is a child
// subreaper (main), so what a contender starts and leaves behind (Chromium's
// crash handler forks twice to leave its parent) becomes a child of this
// process rather than of init: every descendant but the page's server is the
// contender's.
std::vector<pid_t> contender_processes(pid_t server) {
    auto tree = process_tree(getpid());
    std::erase_if(tree, [server](pid_t pid) { return pid == getpid() || pid == server; });
    return tree;
}

void stop(pid_t child, pid_t server) {
    auto tree = contender_processes(server);
    for (pid_t pid : tree) kill(pid, SIGTERM);
    kill(-child, SIGTERM);
    for (int i = 0; i < 50 && waitpid(child, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (pid_t pid : tree) kill(pid, SIGKILL);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    // What the contender left came to this process: reaped here, so that none
    // of it is counted with the next contender.
    for (int i = 0; i < 100; ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (std::none_of(tree.begin(), tree.end(), [](pid_t pid) { return kill(pid, 0) == 0; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Figures measure(Display* display, const std::vector<std::string>& command, const std::filesystem::path& output,
                pid_t server) {
    auto started = Clock::now();
    pid_t child = spawn(command, output);
    Figures figures;
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    std::optional<Window> window;
    while (seconds() < 30) {
        if (!window && waitpid(child, nullptr, WNOHANG) == child) {  // never showed a window
            stop(child, server);
            return figures;
        }
        if (!window && (window = started_window(display, child))) figures.mapped = seconds();
        if (window && painted(display, *window)) {
            figures.painted = seconds();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the processes settle into what a user would see, then weigh them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Memory total;
    auto tree = contender_processes(server);
    for (pid_t pid : tree) {
        auto memory = memory_of(pid);
        total.pss_kib += memory.pss_kib;
        total.uss_kib += memory.uss_kib;
    }
    figures.pss_mib = static_cast<double>(total.pss_kib) / 1024;
    figures.uss_mib = static_cast<double>(total.uss_kib) / 1024;
    figures.processes = static_cast<double>(tree.size());
    figures.browsers_outside = browsers_outside(tree);
    stop(child, server);
    return figures;
}

double median(std::vector<double> values) {
    std::erase_if(values, [](double value) { return value < 0; });
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load_average() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

// Serves the folder on a loopback port of its own choosing: Chromium needs
// an HTTP origin for the page's absolute asset paths. Answers the port.
std::optional<int> serve_folder(const std::string& folder, pid_t& server) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return std::nullopt;
    server = fork();
    if (server == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder.c_str(),
               "0", nullptr);
        _exit(127);
    }
    close(pipe_ends[1]);
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    std::string text;
    char buffer[256];
    ssize_t got;
    while (text.find('\n') == std::string::npos && (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(pipe_ends[0]);
    auto at = text.find(" port ");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() <= 1) {
        arguments.insert(arguments.begin(),
                         {INSTALLER_BENCH_PROGRAM, INSTALLER_BENCH_BARE_WEBVIEW, INSTALLER_BENCH_PAGE});
    }
    if (arguments.size() != 3 && arguments.size() != 4) {
        fmt::print(stderr,
                   "usage: window_startup_bench [rounds]\n"
                   "       window_startup_bench <program> <bare_webview> <frontend/dist> [rounds]\n");
        return 2;
    }
    for (const auto& file : {arguments[0], arguments[1], arguments[2] + "/index.html"}) {
        if (!std::filesystem::exists(file)) {
            fmt::print(stderr, "window_startup_bench: {} is missing (scripts/bench window_startup_bench builds it)\n",
                       file);
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        fmt::print(stderr, "window_startup_bench: no X display (run it under xvfb-run)\n");
        return 2;
    }
    // A window may go between listing it and asking about it (Chromium's
    // short-lived ones do): the request fails and the next poll goes on,
    // where Xlib's default would end the bench.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int rounds = arguments.size() > 3 ? std::max(1, std::atoi(arguments[3].c_str())) : 5;
    std::string dist = arguments[2];
    auto work = std::filesystem::temp_directory_path() / fmt::format("window-bench-{}", getpid());
    std::filesystem::create_directories(work / "state");
    setenv("INSTALLER_STATE_DIR", (work / "state").c_str(), 1);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t server = -1;
    auto port = serve_folder(dist, server);
    if (!port) {
        fmt::print(stderr, "window_startup_bench: cannot serve {} over HTTP (python3 missing?)\n", dist);
        return 1;
    }

    struct Contender {
        std::string name;
        std::vector<std::string> command;
        std::vector<Figures> runs;
    };
    std::vector<Contender> contenders = {
        {"program", {arguments[0]}, {}},
        {"bare WebKitGTK", {arguments[1], dist, "Vantorel Installer"}, {}},
        // A user's own browser: a profile kept from run to run (the warm-up
        // round creates it), no sign-in or update traffic.
        {"chromium --app",
         {"chromium", fmt::format("--app=http://127.0.0.1:{}/index.html", *port),
          "--user-data-dir=" + (work / "chromium").string(), "--no-first-run", "--no-default-browser-check",
          "--disable-gpu", "--window-size=1200,650", "--password-store=basic", "--disable-background-networking",
          "--disable-component-update", "--disable-sync"},
         {}},
    };
    // Chromium refuses to run as root with its sandbox on.
    if (geteuid() == 0) contenders.back().command.push_back("--no-sandbox");

    fmt::print("load average at start: {}\n", load_average());
    std::vector<std::string> browsers_warned = browsers_outside({});
    warn_of_browsers(browsers_warned);
    int rounds_beside_browsers = 0;
    fmt::print("{:<6} {:<16} {:>11} {:>12} {:>9} {:>9} {:>10}\n", "round", "", "mapped (s)", "painted (s)", "PSS (MB)",
               "USS (MB)", "processes");
    for (int round = 0; round <= rounds; ++round) {
        bool beside_browsers = false;
        for (auto& contender : contenders) {
            auto figures = measure(display, contender.command, work / (contender.name + ".log"), server);
            // Round 0 warms the page cache and Chromium's profile.
            std::string label = round == 0 ? "warm" : std::to_string(round);
            fmt::print("{:<6} {:<16} {:>11.2f} {:>12.2f} {:>9.0f} {:>9.0f} {:>10.0f}\n", label, contender.name,
                       figures.mapped, figures.painted, figures.pss_mib, figures.uss_mib, figures.processes);
            // Named again only when they changed, so that a machine with
            // one for the whole run gets one warning.
            if (figures.browsers_outside != browsers_warned) warn_of_browsers(figures.browsers_outside);
            browsers_warned = figures.browsers_outside;
            beside_browsers |= !figures.browsers_outside.empty();
            std::fflush(stdout);
            if (round > 0) contender.runs.push_back(figures);
        }
        if (round > 0 && beside_browsers) ++rounds_beside_browsers;
    }
    fmt::print("load average at end: {}\n\n", load_average());

    fmt::print("{:<25}", fmt::format("median of {} rounds", rounds));
    for (const auto& contender : contenders) fmt::print(" {:>16}", contender.name);
    fmt::print("\n");
    auto row = [&](const char* label, double Figures::*field, const char* format) {
        fmt::print("{:<25}", label);
        for (const auto& contender : contenders) {
            std::vector<double> values;
            for (const auto& figures : contender.runs) values.push_back(figures.*field);
            fmt::print(fmt::runtime(format), median(values));
        }
        fmt::print("\n");
    };
    row("window mapped (s)", &Figures::mapped, " {:>16.2f}");
    row("first paint (s)", &Figures::painted, " {:>16.2f}");
    row("PSS, all processes (MB)", &Figures::pss_mib, " {:>16.0f}");
    row("USS, all processes (MB)", &Figures::uss_mib, " {:>16.0f}");
    row("processes", &Figures::processes, " {:>16.0f}");
    auto medians = [&](std::size_t index, double Figures::*field) {
        std::vector<double> values;
        for (const auto& figures : contenders[index].runs) values.push_back(figures.*field);
        return median(values);
    };
    // The goals: the program paints no later than a bare WebKitGTK window,
    // and its whole process tree holds at most 0.7 of Chromium's app mode.
    fmt::print("first paint, program / bare: {:.2f}x (goal at most 1.00x)\n",
               medians(0, &Figures::painted) / medians(1, &Figures::painted));
    fmt::print("PSS of all processes, program / chromium --app: {:.2f}x (goal at most 0.70x)\n",
               medians(0, &Figures::pss_mib) / medians(2, &Figures::pss_mib));
    fmt::print("USS of all processes, program / chromium --app: {:.2f}x (pages one process alone maps)\n",
               medians(0, &Figures::uss_mib) / medians(2, &Figures::uss_mib));
    if (rounds_beside_browsers > 0) {
        fmt::print(
            "warning: WebKit or Chromium processes outside this bench ran in {} of {} rounds: the PSS and USS figures "
            "are lower than on a machine without them\n",
            rounds_beside_browsers, rounds);
    }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(work);
    XCloseDisplay(display);
    return 0;
}

/*
 * Filters log records by level and target and prints the admitted ones to stderr through spdlog.
 * Emitting asks enabled() first and calls write() if the answer is yes; both look at one
 * process-wide state. The filter in it is read under a shared lock and replaced under an exclusive
 * one. A live CaptureSink raises a flag that makes enabled() accept everything, and write() then
 * stores the record and applies the filter itself before printing.
 */
#include "commons/base/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "commons/base/environment.h"
#include "commons/base/mutex.h"
#include "commons/base/shared_mutex.h"

// Many targets the callers pass still name folders and modules that have
// since moved or gone ("installer_commons::executors::tasks::..."): they are
// kept on purpose, because operators' INSTALLER_LOG filters and whatever reads
// the logs select records by them. Moving code never renames its target.

namespace installer_commons::base::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 = off
};

// The numbers equal the values of Level, with 0 below them all, so admitted() can compare the two
// directly. Words are matched exactly, in lower case.
std::optional<int> parse_level(std::string_view word) {
    if (word == "off") return 0;
    if (word == "error") return 1;
    if (word == "warn") return 2;
    if (word == "info") return 3;
    if (word == "debug") return 4;
    if (word == "trace") return 5;
    return std::nullopt;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The two mutexes are separate, so storing a captured record does not hold up readers of the
// filter. The console pointer needs neither: it is set once, inside console()'s call_once.
struct State {
    SharedMutex mutex;
    std::vector<Directive> directives INSTALLER_GUARDED_BY(mutex){{"", 3}};
    std::shared_ptr<spdlog::logger> console;
    // Until init_from_env chooses: colour only a terminal that supports it.
    std::atomic<spdlog::color_mode> console_colours{spdlog::color_mode::automatic};
    Mutex capture_mutex;
    std::vector<Record> captured INSTALLER_GUARDED_BY(capture_mutex);
    std::atomic<bool> capturing{false};
};

// Built on first use, and thread-safely, so a record logged during static initialisation finds it
// ready.
State& state() {
    static State s;
    return s;
}

// Turns "warn,a::b=trace" into {"", 2} and {"a::b", 5}. Empty parts are skipped, and a directive
// whose level is unknown is dropped.
std::vector<Directive> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    bool any_default = false;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string::npos) {
            if (auto level = parse_level(part)) {
                out.push_back({"", *level});
                any_default = true;
            } else {
                out.push_back({part, 5});  // a bare target admits everything of it
            }
        } else if (auto level = parse_level(trim(part.substr(eq + 1)))) {
            out.push_back({trim(part.substr(0, eq)), *level});
        }
    }
    // A list that names targets but no overall level, such as "a=debug", holds every other target
    // to errors.
    if (!any_default) out.insert(out.begin(), Directive{"", 1});
    return out;
}

// The prefix must end at a "::" boundary: "a::b" matches "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> console() {
    auto& s = state();
    static std::once_flag once;
    // spdlog registers the logger by name and throws if the name is taken, so creation must happen
    // once. The colour mode is read here, which is why later changes to it have no effect.
    std::call_once(once, [&] {
        s.console = spdlog::stderr_color_mt("installer", s.console_colours.load());
        s.console->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
        // Lets everything through, because the level has been decided by the filter before a
        // record gets here.
        s.console->set_level(spdlog::level::trace);
    });
    return s.console;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "INFO";
}

void set_filter(std::string_view directives) {
    // Empty text means info and must not reach parse_directives, which would turn it into errors
    // only. Parsing before the lock keeps the exclusive hold down to one assignment.
    auto parsed = directives.empty() ? std::vector<Directive>{{"", 3}} : parse_directives(directives);
    auto& s = state();
    WriterLock lock(s.mutex);
    s.directives = std::move(parsed);
}

void init_from_env(const Environment& environment) {
    set_filter(environment.variable("INSTALLER_LOG").value_or(""));
    // INSTALLER_LOG_STYLE: "never" or "always"; anything else lets the sink
    // colour only a terminal that supports it.
    std::string_view chosen = environment.variable("INSTALLER_LOG_STYLE").value_or("");
    // Must be stored before console() runs below, since the first call there fixes the colours.
    state().console_colours = chosen == "never"    ? spdlog::color_mode::never
                              : chosen == "always" ? spdlog::color_mode::always
                                                   : spdlog::color_mode::automatic;
    console();
}

namespace {
bool admitted(Level level, std::string_view target) {
    auto& s = state();
    ReaderLock lock(s.mutex);
    const Directive* best = nullptr;
    for (const auto& d : s.directives) {
        // On equal length the later directive wins because of >=: "a=info,a=debug" admits debug
        // for a.
        if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    // Levels start at 1, so a directive of 0 (off) admits none.
    return best && static_cast<int>(level) <= best->max_level;
}
}  // namespace

bool enabled(Level level, std::string_view target) {
    return state().capturing.load(std::memory_order_relaxed) || admitted(level, target);
}

void write(Level level, std::string_view target, std::string_view text) {
    auto& s = state();
    if (s.capturing.load(std::memory_order_relaxed)) {
        {
            // The inner scope frees the capture mutex before the slower console output.
            MutexLock lock(s.capture_mutex);
            s.captured.push_back({level, std::string(target), std::string(text)});
        }
        // Capture admits every level; the console still obeys the filter.
        if (!admitted(level, target)) return;
    }
    // Outside a capture no filter is applied here, as emit() has already asked enabled(). The text
    // goes in as an argument, so braces in it are printed as they are.
    console()->log(to_spdlog(level), "{}: {}", target, text);
}

CaptureSink::CaptureSink() {
    MutexLock lock(state().capture_mutex);
    // Emptied before the flag goes up, so this capture does not begin with an earlier one's
    // records.
    state().captured.clear();
    state().capturing.store(true);
}

CaptureSink::~CaptureSink() {
    state().capturing.store(false);
    MutexLock lock(state().capture_mutex);
    state().captured.clear();
}

std::vector<Record> CaptureSink::records() const {
    MutexLock lock(state().capture_mutex);
    return state().captured;
}

std::vector<Record> CaptureSink::matching(std::string_view fragment) const {
    std::vector<Record> out;
    // records() returns a copy, so moving out of it leaves the stored records in place.
    for (auto& r : records()) {
        if (r.text.find(fragment) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
}

void CaptureSink::clear() {
    MutexLock lock(state().capture_mutex);
    state().captured.clear();
}

}  // namespace installer_commons::base::log

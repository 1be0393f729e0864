#pragma once
// Logging facade. Every record has a level and a target, the emitting
// module's path ("installer_commons::installer::installer"); several targets
// are part of the system's observable behaviour, so callers pass them as
// literal strings rather than deriving them from file names.
//
// The filter comes from INSTALLER_LOG: a comma-separated list of directives,
// each a level (error, warn, info, debug, trace, off) or "target=level"; the
// longest matching target prefix wins. Unset, the filter is info.
// INSTALLER_LOG_STYLE chooses colour: "never", "always", otherwise automatic.

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

#include "commons/base/environment.h"

namespace installer_commons::base::log {

enum class Level { error = 1, warn, info, debug, trace };

std::string_view level_name(Level level);

// Takes the filter and the console's colours from the environment record
// and sets up the console sink. Safe to call more than once; the colours of
// the first call stay.
void init_from_env(const Environment& environment);
// Replaces the filter with the given directive list (same syntax as the
// environment variable).
void set_filter(std::string_view directives);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view text);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::trace, target, f, std::forward<Args>(a)...);
}

struct Record {
    Level level;
    std::string target;
    std::string text;
    friend bool operator==(const Record&, const Record&) = default;
};

// Records every record written while it lives, whatever the filter says
// (tests assert on debug records too). Only one capture may be active.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Record> records() const;
    // Records whose text contains the fragment.
    std::vector<Record> matching(std::string_view fragment) const;
    void clear();
};

}  // namespace installer_commons::base::log

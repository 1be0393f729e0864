/*
 * Keeps a child's pid and kernel start time in a small file, and later uses the pair to decide
 * whether a process group may be signalled. RecordedChildRunner::run writes the record from the
 * start callback and removes it once the inner runner returns. end_recorded_child goes the other
 * way: it parses the record, compares it with /proc, ends the group with SIGTERM and then SIGKILL,
 * and unlinks the file last. Signals go to whole groups, so the recorded pid must also be its
 * group's number.
 */
#include "commons/base/recorded_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "commons/base/files.h"
#include "commons/base/os_error.h"

namespace installer_commons::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A record is two numbers; anything longer is not ours.
constexpr std::size_t max_record_bytes = 64;

struct ProcessStat {
    char state = '?';
    pid_t group = 0;
    unsigned long long start_time = 0;  // clock ticks since boot
};

// The result is empty only when the open fails, and errno then still tells why; end_recorded_child
// relies on that to tell a missing record from an unreadable one. A read error ends the loop and
// yields the bytes got so far.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(limit + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(size);
    return text;
}

// Takes the number only when it fills the whole text: "12a", " 12" and an empty text are refused.
// group_alive uses this to pass over the entries of /proc that are not processes.
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Fields 3 (state), 5 (process group) and 22 (start time) of
// /proc/<pid>/stat; the command name before them may hold spaces and
// parentheses, so the fields are counted from its last ")".
std::optional<ProcessStat> read_stat(pid_t pid) {
    auto text = read_small_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat", 4096);
    if (!text) return std::nullopt;
    const auto name_end = text->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(name_end + 1);
    std::vector<std::string_view> fields;
    // The first field after the name is field 3, so field n lands at index n - 3: state at 0,
    // group at 2, start time at 19. Twenty fields are enough.
    while (!rest.empty() && fields.size() < 20) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const auto end = std::min(rest.find(' '), rest.size());
        if (end > 0) fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    ProcessStat stat;
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    stat.state = fields[0][0];
    if (!parse_number(fields[2], stat.group) || !parse_number(fields[19], stat.start_time)) return std::nullopt;
    return stat;
}

// A zombie keeps its /proc entry until its parent reaps it, so counting it as running would make
// wait_group_gone wait for a process that has already ended.
bool running(const std::optional<ProcessStat>& stat) { return stat && stat->state != 'Z' && stat->state != 'X'; }

// A member of the group that has not ended yet.
bool group_alive(pid_t group) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        pid_t pid = 0;
        if (!parse_number(entry.path().filename().native(), pid)) continue;
        auto stat = read_stat(pid);
        if (running(stat) && stat->group == group) return true;
    }
    return false;
}

// The group is looked at before the clock, so even a limit of zero gives one look.
bool wait_group_gone(pid_t group, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (group_alive(group)) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Record {
    pid_t pid = 0;
    unsigned long long start_time = 0;
};

std::optional<Record> read_record(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    Record record;
    // kill() with -1 reaches every process it may signal, and with 0 the caller's own group, so a
    // record of pid 1 or 0 must not reach the negated pid in end_recorded_child.
    if (!parse_number(text.substr(0, space), record.pid) || record.pid <= 1 ||
        !parse_number(text.substr(space + 1), record.start_time))
        return std::nullopt;
    return record;
}

}  // namespace

Status record_child(const std::filesystem::path& file, pid_t pid) {
    auto stat = read_stat(pid);
    if (!stat) return fail(fmt::format("process {} has no status to record", pid));
    return write_file_atomically(file, fmt::format("{} {}\n", pid, stat->start_time));
}

void forget_child(const std::filesystem::path& file) { ::unlink(file.c_str()); }

Result<bool> end_recorded_child(const std::filesystem::path& file, EndLimits limits) {
    auto text = read_small_file(file, max_record_bytes);
    if (!text) {
        if (errno == ENOENT) return false;
        return std::unexpected(os_error(errno).context("Failed to read '" + file.string() + "'"));
    }
    bool ended = false;
    if (auto record = read_record(*text)) {
        auto stat = read_stat(record->pid);
        // The recorded child itself, or what is left of its group once it
        // is gone; a stranger that got the number has another start time.
        const bool ours = running(stat) ? stat->start_time == record->start_time && stat->group == record->pid
                                        : group_alive(record->pid);
        if (ours) {
            ::kill(-record->pid, SIGTERM);
            if (!wait_group_gone(record->pid, limits.grace)) {
                ::kill(-record->pid, SIGKILL);
                // Failing here leaves the record in place, so a later call can find the group
                // again.
                if (!wait_group_gone(record->pid, limits.kill_wait))
                    return fail(
                        fmt::format("the process group {} recorded in '{}' did not end", record->pid, file.string()));
            }
            ended = true;
        }
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error(errno).context("Failed to remove '" + file.string() + "'"));
    return ended;
}

Result<ProcessOutput> RecordedChildRunner::run(const Command& command) {
    // The caller's command is const, so a copy carries the new callback, which writes the record
    // before it calls the caller's own.
    Command recorded = command;
    auto started = command.on_start;
    recorded.on_start = [this, started = std::move(started)](int pid) {
        // Without its record the child still runs; only the later cleanup
        // would miss it.
        (void)record_child(file_, pid);
        if (started) started(pid);
    };
    auto output = inner_.run(recorded);
    forget_child(file_);
    return output;
}

}  // namespace installer_commons::base

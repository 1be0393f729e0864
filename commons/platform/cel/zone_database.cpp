#include "commons/platform/cel/zone_database.h"

#include "commons/base/debug_format.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/platform/cel/time.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace installer_commons::platform::cel {
namespace {

// Longer than any name of the database, short enough for any file system.
constexpr std::size_t max_name_bytes = 255;

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '.';
}

// Parts joined by "/", none empty and none starting with ".", so neither
// "..", nor an absolute path, nor a hidden file can be named.
bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes) return false;
    std::size_t part_start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (i == part_start || name[part_start] == '.') return false;
            part_start = i + 1;
        } else if (!is_name_character(name[i])) {
            return false;
        }
    }
    return true;
}

std::string unknown_zone(std::string_view name) {
    return fmt::format(
        "unknown time zone '{}' (use a name of the zone database such as \"Europe/Paris\", \"UTC\" or an offset "
        "such as \"+02:00\")",
        base::sanitize_for_message(name, 100));
}

std::string unreadable_zone(std::string_view name, std::string_view why) {
    return fmt::format("time zone '{}' cannot be read: {}", name, why);
}

}  // namespace

TimeZoneDatabase::TimeZoneDatabase(std::filesystem::path folder, TimeZoneFileLimits limits)
    : folder_(std::move(folder)), limits_(limits) {}

std::expected<std::shared_ptr<const TimeZone>, std::string> TimeZoneDatabase::find(std::string_view name) {
    {
        base::MutexLock lock(mutex_);
        if (auto kept = kept_.find(name); kept != kept_.end()) return kept->second;
    }
    auto zone = load(std::string(name));
    base::MutexLock lock(mutex_);
    if (kept_.size() < max_kept_names) kept_.emplace(std::string(name), zone);
    return zone;
}

std::expected<std::shared_ptr<const TimeZone>, std::string> TimeZoneDatabase::load(const std::string& name) const {
    if (!is_valid_name(name)) return std::unexpected(unknown_zone(name));
    // Links inside the database are common ("US/Central" is
    // "America/Chicago"); one that leads out of it ("localtime" leads to
    // the machine's own zone) is not a zone of the database.
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(folder_, error);
    if (error) return std::unexpected(unknown_zone(name));
    const std::filesystem::path file = std::filesystem::canonical(folder_ / name, error);
    if (error) return std::unexpected(unknown_zone(name));
    const std::filesystem::path inside = file.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return std::unexpected(unknown_zone(name));

    // Non-blocking, so that a FIFO cannot make the open wait; the kind is
    // checked on the open descriptor.
    base::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(unreadable_zone(name, base::os_error_text(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(unreadable_zone(name, base::os_error_text(errno)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(unknown_zone(name));
    std::string bytes;
    // One byte past the limit tells a file at the limit from a larger one,
    // even when the file grows while it is read.
    bytes.resize(limits_.max_file_bytes + 1);
    std::size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(unreadable_zone(name, base::os_error_text(errno)));
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    auto zone = TimeZone::parse(bytes, limits_);
    if (!zone) return std::unexpected(unreadable_zone(name, zone.error()));
    return std::make_shared<const TimeZone>(std::move(*zone));
}

TimeZoneDatabase& system_time_zones() {
    static TimeZoneDatabase database("/usr/share/zoneinfo");
    return database;
}

std::expected<std::int32_t, std::string> zone_offset_at(std::string_view zone, Timestamp t,
                                                        TimeZoneDatabase& database) {
    if (auto fixed = parse_fixed_time_zone(zone)) return *fixed;
    auto found = database.find(zone);
    if (!found) return std::unexpected(found.error());
    return (*found)->offset_at(t.seconds);
}

}  // namespace installer_commons::platform::cel

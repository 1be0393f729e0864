#pragma once
// The time zones the timestamp accessors accept: "UTC", a fixed offset such
// as "+05:30", or a name of the zone database ("Europe/Paris",
// "America/Argentina/Buenos_Aires"), read from the system's copy of it, one
// TZif file per name under /usr/share/zoneinfo (Debian's tzdata). The
// library has no database of its own.

#include "commons/base/mutex.h"
#include "commons/platform/cel/time_zone.h"
#include "commons/platform/cel/value.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace installer_commons::platform::cel {

// The zone files of one folder, read once each and kept: a catalog calls the
// accessors with the same few names over and over.
class TimeZoneDatabase {
public:
    explicit TimeZoneDatabase(std::filesystem::path folder, TimeZoneFileLimits limits = {});

    // The zone of that name. A name is one or more parts joined by "/", each
    // of letters, digits, "_", "-", "+" and "." that does not start with ".",
    // so that no name leaves the folder by itself; a file that a link
    // resolves to outside the folder is refused as well. An unknown or
    // malformed name and an unreadable file are errors whose text names the
    // zone.
    std::expected<std::shared_ptr<const TimeZone>, std::string> find(std::string_view name);

    // Names kept, found or not, before the database stops keeping more (and
    // reads the file at each use instead): more than the database holds.
    static constexpr std::size_t max_kept_names = 1'000;

private:
    std::expected<std::shared_ptr<const TimeZone>, std::string> load(const std::string& name) const;

    std::filesystem::path folder_;
    TimeZoneFileLimits limits_;
    base::Mutex mutex_;
    std::map<std::string, std::expected<std::shared_ptr<const TimeZone>, std::string>, std::less<>> kept_
        INSTALLER_GUARDED_BY(mutex_);
};

// The system's database, /usr/share/zoneinfo.
TimeZoneDatabase& system_time_zones();

// Seconds east of UTC that `zone` has at instant `t`: "UTC" (or "Z"), an
// offset "+05:30" / "-08:00", or a name of `database`.
std::expected<std::int32_t, std::string> zone_offset_at(std::string_view zone, Timestamp t,
                                                        TimeZoneDatabase& database = system_time_zones());

}  // namespace installer_commons::platform::cel

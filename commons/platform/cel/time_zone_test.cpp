// Zone files built byte by byte, TZ rules around their changes, and the
// database's folder with links, strays and hostile names.

#include "commons/platform/cel/time_zone.h"

#include "commons/base/files.h"
#include "commons/platform/cel/time.h"
#include "commons/platform/cel/zone_database.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace installer_commons::platform::cel {
namespace {

// Seconds in an hour, since offsets are in seconds east of UTC.
constexpr std::int32_t hour = 3600;

// The data of one TZif block and, from version 2 on, the footer's rule.
struct ZoneData {
    // Seconds since the epoch, in the order the file will hold them; a test may put them out of
    // order on purpose.
    std::vector<std::int64_t> transitions;
    // One entry for each transition, an index into offsets. The two vectors must be equally long:
    // block writes only the count of transitions, so a difference would shift everything after
    // them.
    std::vector<std::uint8_t> transition_types;
    // Seconds east of UTC; the position in the vector is the number of the local time type.
    std::vector<std::int32_t> offsets;
};

// Appends the low `width` bytes of the value, highest first, as TZif stores its numbers: put(out,
// 1000, 4) appends 00 00 03 e8. The width may be at most 8, because a shift by 64 bits or more is
// undefined.
void put(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out += static_cast<char>(value >> (8 * i) & 0xff);
}

// One header of 44 bytes (4 of magic, 1 of version, 15 reserved, six counts of 4) and its data.
// The time width is 4 in a version 1 block and 8 in the second block of later versions; the reader
// gets no other hint of it, so the caller must pass the one that fits.
std::string block(char version, const ZoneData& data, std::size_t time_width) {
    std::string out = "TZif";
    out += version;
    // The reserved bytes put the first count at byte 20 and the transition count at bytes 32 to
    // 35, where RefusesMalformedFiles overwrites it.
    out.append(15, '\0');
    for (std::uint64_t count :
         {std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{data.transitions.size()},
          std::uint64_t{data.offsets.size()}, std::uint64_t{4}})
        put(out, count, 4);
    // The cast keeps the two's complement bits, so the low 4 or 8 bytes of a negative time are
    // still that time in the narrower width.
    for (std::int64_t time : data.transitions) put(out, static_cast<std::uint64_t>(time), time_width);
    for (std::uint8_t type : data.transition_types) out += static_cast<char>(type);
    for (std::int32_t offset : data.offsets) {
        // Negative offsets pass through the unsigned type in the same way: -18000 becomes ff ff b9
        // b0.
        put(out, static_cast<std::uint32_t>(offset), 4);
        out += '\0';  // not daylight-saving time
        out += '\0';  // designation at 0
    }
    // The explicit length keeps the closing null, which a plain append of the literal would drop;
    // the header has promised 4 designation bytes.
    out.append("ZZZ\0", 4);
    return out;
}

// A file as zic writes it, except that the version 1 block of a later
// version holds only a stub (one type, offset 0): a reader that took it
// would answer 0 everywhere.
std::string zone_file(char version, const ZoneData& data, std::string_view footer = "") {
    // Version 1 has a single block with 4-byte times and no footer, so the footer argument has no
    // effect here.
    if (version == '\0') return block(version, data, 4);
    std::string out = block(version, ZoneData{{}, {}, {0}}, 4);
    out += block(version, data, 8);
    // The footer is the text between two newlines. With the default argument they stand side by
    // side, which means that there is no rule.
    out += '\n';
    out += footer;
    out += '\n';
    return out;
}

// The test's instants in readable form. A mistyped one is reported through EXPECT and read as 0,
// since ASSERT can't be used in a function that returns a value.
std::int64_t at(std::string_view rfc3339) {
    auto t = parse_timestamp(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t ? t->seconds : 0;
}

// Type 0 up to 999, type 1 from 1000, type 2 from 2000. The three offsets differ, so each answer
// shows which type was chosen.
const ZoneData two_changes{{1000, 2000}, {1, 2}, {0, hour, 2 * hour}};

TEST(TimeZoneFile, ReadsTheTableOfEveryVersion) {
    // The version byte of a version 1 file is a null, not the digit '1'.
    for (const char version : {'\0', '2', '3', '4'}) {
        SCOPED_TRACE(static_cast<int>(version));
        auto zone = TimeZone::parse(zone_file(version, two_changes));
        ASSERT_TRUE(zone.has_value()) << zone.error();
        EXPECT_EQ(zone->offset_at(-5'000'000'000), 0);  // type 0 before the first change
        EXPECT_EQ(zone->offset_at(999), 0);
        // A transition belongs to the new type from its own second on, so 999 and 1000 must
        // differ.
        EXPECT_EQ(zone->offset_at(1000), hour);
        EXPECT_EQ(zone->offset_at(1999), hour);
        EXPECT_EQ(zone->offset_at(2000), 2 * hour);
        // Without a rule in the footer the last type holds on.
        EXPECT_EQ(zone->offset_at(at("9999-12-31T23:59:59Z")), 2 * hour);
    }
}

TEST(TimeZoneFile, FooterRuleTakesOverAtTheLastTransition) {
    auto zone = TimeZone::parse(zone_file('2', {{1000}, {1}, {0, -5 * hour}}, "EST5EDT,M3.2.0,M11.1.0"));
    ASSERT_TRUE(zone.has_value()) << zone.error();
    // The rule would give -5 hours here; 0 shows that it does not reach back before the last
    // transition.
    EXPECT_EQ(zone->offset_at(999), 0);
    EXPECT_EQ(zone->offset_at(1000), -5 * hour);
    // Type 1 is -5 hours, so -4 in July can come only from the footer.
    EXPECT_EQ(zone->offset_at(at("2200-07-01T12:00:00Z")), -4 * hour);
    EXPECT_EQ(zone->offset_at(at("2200-12-01T12:00:00Z")), -5 * hour);

    // With no transition at all the rule holds for every instant.
    auto rule_only = TimeZone::parse(zone_file('2', {{}, {}, {-5 * hour}}, "EST5EDT,M3.2.0,M11.1.0"));
    ASSERT_TRUE(rule_only.has_value()) << rule_only.error();
    // The single type says -5 hours, so this answer shows the rule at work even before 1970.
    EXPECT_EQ(rule_only->offset_at(at("1900-07-01T12:00:00Z")), -4 * hour);
}

// Each case must fail with its own message, so a file refused for some other reason fails the test
// too.
TEST(TimeZoneFile, RefusesMalformedFiles) {
    std::string wrong_version = zone_file('2', two_changes);
    // Byte 4, just after the magic, is the version of the first block.
    wrong_version[4] = '5';
    std::string descending = zone_file('\0', {{2000, 1000}, {1, 2}, {0, hour, 2 * hour}});
    std::string many_transitions = zone_file('\0', two_changes);
    // The count becomes 0x7f000002. It must be refused by the limit, before anything is sized or
    // read by it.
    many_transitions[32] = 0x7f;  // the transition count's high byte
    std::string huge_v1 = zone_file('2', two_changes);
    // The low byte of the same count. 100 transitions need 500 bytes for times and types, while
    // the whole file has 140.
    huge_v1[32 + 3] = 100;  // the version 1 block claims 100 transitions
    // Its last two bytes are the newlines around an empty footer: cutting one leaves the footer
    // open, cutting both leaves none.
    const std::string good_v2 = zone_file('2', two_changes);
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    // The cuts fall inside the part they name: 30 bytes are less than the header's 44, and 50 of
    // the 76 bytes of the version 1 file end among the transition times.
    const Case cases[] = {
        {"not TZif", "PK\3\4 something else", "not a TZif file"},
        {"empty", "", "not a TZif file"},
        {"version 5", wrong_version, "unsupported TZif version byte 0x35"},
        {"header cut", good_v2.substr(0, 30), "ends inside its header"},
        {"data cut", zone_file('\0', two_changes).substr(0, 50), "ends inside its data"},
        {"version 1 data cut", huge_v1, "ends inside its version 1 data"},
        {"no types", zone_file('\0', {{}, {}, {}}), "no local time type"},
        {"type out of range", zone_file('\0', {{1000}, {3}, {0, hour}}), "transition 0 names local time type 3 of 2"},
        {"descending", descending, "not in ascending order"},
        {"too many", many_transitions, "more than the limit of 10000"},
        {"offset of days", zone_file('\0', {{}, {}, {100'000}}), "offset of 100000 seconds"},
        {"no footer", good_v2.substr(0, good_v2.size() - 2), "footer does not start with a newline"},
        {"footer open", good_v2.substr(0, good_v2.size() - 1), "footer does not end with a newline"},
        {"after footer", good_v2 + "x", "bytes after its footer"},
        {"rule without dates", zone_file('2', two_changes, "EST5EDT"), "needs the dates it starts and ends"},
        {"long footer", zone_file('2', two_changes, "EST5" + std::string(300, 'X')), "longer than the limit of 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto zone = TimeZone::parse(c.bytes);
        // Asking a result that holds a zone for its error is undefined, so the test has to stop
        // here if the file was accepted.
        ASSERT_FALSE(zone.has_value());
        EXPECT_NE(zone.error().find(c.message), std::string::npos) << zone.error();
    }
    TimeZoneFileLimits small;
    // The same bytes pass under the default limits, so only this bound, below their 140 bytes, can
    // refuse them.
    small.max_file_bytes = 64;
    auto large = TimeZone::parse(good_v2, small);
    ASSERT_FALSE(large.has_value());
    EXPECT_NE(large.error().find("more than the limit of 64"), std::string::npos) << large.error();
}

// The cases come mostly in pairs one second apart, on either side of a change, so an error of a
// second, an hour or a day shows up.
TEST(PosixTimeZoneRule, ChangesAtTheRuleTimes) {
    struct Case {
        const char* rule;
        const char* instant;
        std::int32_t offset;
    };
    // POSIX counts offsets west of UTC, so EST5 is -5 hours. The start is in standard time and the
    // end in daylight-saving time: 02:00 on March 10 is 07:00 UTC at -5, but 02:00 on November 3
    // is 06:00 UTC at -4. In the all-year rule the end, 25:00 on December 31 at -4, is 05:00 UTC
    // on January 1, exactly the next start, so no gap opens between the years.
    const Case cases[] = {
        // Second Sunday of March, first of November, at 02:00 local time.
        {"EST5EDT,M3.2.0,M11.1.0", "2030-03-10T06:59:59Z", -5 * hour},
        {"EST5EDT,M3.2.0,M11.1.0", "2030-03-10T07:00:00Z", -4 * hour},
        {"EST5EDT,M3.2.0,M11.1.0", "2030-11-03T05:59:59Z", -4 * hour},
        {"EST5EDT,M3.2.0,M11.1.0", "2030-11-03T06:00:00Z", -5 * hour},
        // Southern: daylight-saving time across the new year.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-01-15T00:00:00Z", 11 * hour},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-04-06T15:59:59Z", 11 * hour},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-04-06T16:00:00Z", 10 * hour},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-10-05T15:59:59Z", 10 * hour},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-10-05T16:00:00Z", 11 * hour},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2030-12-31T23:00:00Z", 11 * hour},
        // Quoted names, minutes, no daylight-saving time.
        {"<+0545>-5:45", "2200-01-01T00:00:00Z", 5 * hour + 45 * 60},
        {"<-0330>3:30", "2200-01-01T00:00:00Z", -(3 * hour + 30 * 60)},
        // Hours past 24 (26:00 of the fourth Thursday is 02:00 on Friday).
        {"IST-2IDT,M3.4.4/26,M10.5.0", "2030-03-28T23:59:59Z", 2 * hour},
        {"IST-2IDT,M3.4.4/26,M10.5.0", "2030-03-29T00:00:00Z", 3 * hour},
        // Negative times; week 5 is the last such weekday, here the fourth.
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-03-31T00:59:59Z", -2 * hour},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-03-31T01:00:00Z", -1 * hour},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-10-27T00:59:59Z", -1 * hour},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-10-27T01:00:00Z", -2 * hour},
        // Daylight-saving time all year.
        {"EST5EDT,0/0,J365/25", "2030-01-01T05:00:00Z", -4 * hour},
        {"EST5EDT,0/0,J365/25", "2030-07-01T00:00:00Z", -4 * hour},
        {"EST5EDT,0/0,J365/25", "2030-12-31T23:00:00Z", -4 * hour},
        // Jn never counts February 29; n counts it; an explicit offset.
        {"AAA0BBB-2,J60/0,J300/0", "2032-02-29T23:59:59Z", 0},
        {"AAA0BBB-2,J60/0,J300/0", "2032-03-01T00:00:00Z", 2 * hour},
        {"AAA0BBB,59/0,300/0", "2032-02-28T23:59:59Z", 0},
        {"AAA0BBB,59/0,300/0", "2032-02-29T00:00:00Z", hour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " at " + c.instant);
        auto rule = PosixTimeZone::parse(c.rule);
        ASSERT_TRUE(rule.has_value()) << rule.error();
        EXPECT_EQ(rule->offset_at(at(c.instant)), c.offset);
    }
}

TEST(PosixTimeZoneRule, RefusesMalformedRules) {
    // Among them are names under three letters, unclosed quotes, fields one past their range (hour
    // 25, minute 60, month 13, week 6, weekday 7, day 366, time 168), J0 where Jn starts at 1,
    // missing dates and trailing text.
    for (const char* rule :
         {"", "EST", "ES5", "5EST", "<AB>5", "<EST5", "EST25", "EST5:60", "EST5EDT", "EST5EDT,M3.2.0",
          "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,J0,J365",
          "EST5EDT,366,J365", "EST5EDT,M3.2.0/168,M11.1.0", "EST5EDT,M3.2.0,M11.1.0x", "EST5 "}) {
        SCOPED_TRACE(rule);
        auto parsed = PosixTimeZone::parse(rule);
        ASSERT_FALSE(parsed.has_value());
        // rfind with position 0 tries only the start of the text, so this checks a prefix.
        EXPECT_EQ(parsed.error().rfind("invalid TZ rule", 0), 0u) << parsed.error();
    }
}

// Gives each test a fresh zone folder, with one good zone and an entry for each way a name can go
// wrong.
class TimeZoneFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto outer = base::TempDir::create_in_system_temp("zone-database-");
        ASSERT_TRUE(outer.has_value());
        outer_.emplace(std::move(*outer));
        // The folder lies one level down, so that a real zone file can stand beside it, outside
        // the database.
        folder_ = outer_->path() / "zoneinfo";
        std::filesystem::create_directories(folder_ / "Area");
        std::filesystem::create_directories(folder_ / "Dir");
        write(folder_ / "Area" / "City", zone_file('2', {{}, {}, {2 * hour}}, "<+02>-2"));
        // A relative target is resolved from the link's own folder, so this link stays inside.
        std::filesystem::create_symlink("Area/City", folder_ / "Link");
        write(outer_->path() / "outside", zone_file('2', {{}, {}, {3 * hour}}, "<+03>-3"));
        std::filesystem::create_symlink(outer_->path() / "outside", folder_ / "Outside");
        write(folder_ / "zone.tab", "# a table, not a zone\n");
        // The filler takes the file past the default limit of 256 KiB.
        write(folder_ / "Big", zone_file('2', two_changes) + std::string(300 * 1024, 'x'));
        // Opening a pipe for reading normally waits for a writer, and none comes here: a lookup
        // that opened it like a file would hang.
        ASSERT_EQ(::mkfifo((folder_ / "Fifo").c_str(), 0600), 0);
    }

    static void write(const std::filesystem::path& path, const std::string& bytes) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Optional because the folder is made in SetUp, where a failure can be asserted, and not in
    // the constructor.
    std::optional<base::TempDir> outer_;
    std::filesystem::path folder_;
};

TEST_F(TimeZoneFolder, FindsZonesAndLinksInsideTheFolder) {
    TimeZoneDatabase database(folder_);
    for (const char* name : {"Area/City", "Link"}) {
        SCOPED_TRACE(name);
        auto zone = database.find(name);
        ASSERT_TRUE(zone.has_value()) << zone.error();
        EXPECT_EQ((*zone)->offset_at(0), 2 * hour);
    }
    auto offset = zone_offset_at("Area/City", Timestamp{0, 0}, database);
    ASSERT_TRUE(offset.has_value()) << offset.error();
    EXPECT_EQ(*offset, 2 * hour);
    // Fixed zones never reach the folder.
    EXPECT_EQ(zone_offset_at("UTC", Timestamp{}, database), 0);
    // An expected equals a plain value only when it holds one, so an error fails this check as
    // well.
    EXPECT_EQ(zone_offset_at("-08:00", Timestamp{}, database), -8 * hour);
}

TEST_F(TimeZoneFolder, NamesThatLeaveTheFolderOrNameNoZoneAreUnknown) {
    TimeZoneDatabase database(folder_);
    // Several of these would lead the file system to a good zone, such as "../outside", "Outside",
    // "Area//City" and "Area/./City". They must be refused for their spelling or for where they
    // end, not for a missing file.
    for (const char* name :
         {"Nowhere", "Area/Nowhere", "../outside", "Area/../Link", "/etc/passwd", "Outside", "Area//City", "Area/City/",
          "/Area/City", "./Link", ".hidden", "Area/./City", "Dir", "Fifo", "", "Area\\City", "Area/City\n", "utc"}) {
        SCOPED_TRACE(name);
        auto zone = database.find(name);
        ASSERT_FALSE(zone.has_value());
        EXPECT_EQ(zone.error().rfind("unknown time zone '", 0), 0u) << zone.error();
    }
    EXPECT_NE(database.find("Area/Nowhere").error().find("'Area/Nowhere'"), std::string::npos);
    // The message shows the newline as a backslash and an n, so a name can't break the line it is
    // reported on.
    EXPECT_NE(database.find("Area/City\n").error().find("'Area/City\\n'"), std::string::npos);
}

TEST_F(TimeZoneFolder, UnreadableFilesAreErrorsNamingTheZone) {
    TimeZoneDatabase database(folder_);
    auto table = database.find("zone.tab");
    ASSERT_FALSE(table.has_value());
    // The file exists inside the folder, so the name is known and the parser's reason follows it.
    EXPECT_EQ(table.error(), "time zone 'zone.tab' cannot be read: not a TZif file (it does not start with \"TZif\")");
    auto big = database.find("Big");
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().rfind("time zone 'Big' cannot be read: the file holds ", 0), 0u) << big.error();
}

TEST_F(TimeZoneFolder, KeepsWhatItRead) {
    TimeZoneDatabase database(folder_);
    auto first = database.find("Area/City");
    ASSERT_TRUE(first.has_value());
    // With the file gone, the second lookup can succeed only from what the database kept.
    std::filesystem::remove(folder_ / "Area" / "City");
    auto second = database.find("Area/City");
    ASSERT_TRUE(second.has_value());
    // The same object, not an equal copy.
    EXPECT_EQ(first->get(), second->get());
}

// The system's database, as the language's own examples use it.
TEST(SystemTimeZones, ReadsTheInstalledDatabase) {
    struct Case {
        const char* zone;
        const char* instant;
        std::int32_t offset;
    };
    // These need a zone database on the machine, with older aliases such as US/Central. The 561
    // seconds of Paris are 9 minutes 21 seconds, so offsets can't be rounded to minutes. Etc/GMT+5
    // has the POSIX sign and lies west of UTC.
    const Case cases[] = {
        {"Australia/Sydney", "2009-02-13T23:31:30Z", 11 * hour},
        {"US/Central", "2009-02-13T23:31:30Z", -6 * hour},
        {"America/St_Johns", "2009-02-13T02:00:00Z", -(3 * hour + 30 * 60)},
        {"Asia/Kathmandu", "2009-02-13T23:31:30Z", 5 * hour + 45 * 60},
        {"Europe/Paris", "1900-01-01T00:00:00Z", 561},  // local mean time before 1911
        // Past the table of transitions: the footer's rule.
        {"America/New_York", "2200-07-01T12:00:00Z", -4 * hour},
        {"America/New_York", "2200-01-01T12:00:00Z", -5 * hour},
        {"Australia/Sydney", "2200-01-01T12:00:00Z", 11 * hour},
        {"Asia/Jerusalem", "2200-07-01T12:00:00Z", 3 * hour},
        {"Etc/GMT+5", "2024-01-01T00:00:00Z", -5 * hour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + c.instant);
        // No database is passed, unlike in the folder tests.
        auto offset = zone_offset_at(c.zone, Timestamp{at(c.instant), 0});
        ASSERT_TRUE(offset.has_value()) << offset.error();
        EXPECT_EQ(*offset, c.offset);
    }
}

}  // namespace
}  // namespace installer_commons::platform::cel

// Tests of time formatting and the If-modified-since comparison.
#include "util/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

namespace quillsrv {
namespace {

// Sunday, 6 November 1994, 08:49:37 UTC.
constexpr std::time_t sample_time = 784111777;

std::tm utc_parts(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    return parts;
}

// Sets TZ for the life of the object and restores it afterwards.
class ZoneSetting {
public:
    explicit ZoneSetting(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneSetting() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(HttpDate, UsesTheFixedLayout) {
    EXPECT_EQ(http_date(0), "Thursday, 01-Jan-70 00:00:00 GMT");
    EXPECT_EQ(http_date(sample_time), "Sunday, 06-Nov-94 08:49:37 GMT");
}

// Both fixed layouts are written without strftime: every time of a wide
// sweep, the ends of the years it is used for and the times past them
// (left to strftime) must read as strftime writes them.
TEST(HttpDate, WritesWhatStrftimeWrites) {
    ZoneSetting zone("XST-2");
    std::vector<std::time_t> times = {0, -1, 951782400 /* 2000-02-29 */, 4107542400 /* 2100-03-01 */,
                                      -2208988800 /* 1900-01-01 */, -2208988801, 253402300799, 253402300800,
                                      -62135596800 /* year 1 */};
    for (std::time_t t = -2300000000; t < 20000000000; t += 86400 * 37 + 3601 + 7) times.push_back(t);
    for (std::time_t t : times) {
        EXPECT_EQ(http_date(t), format_time(t, "%A, %d-%b-%y %T GMT", true)) << t;
        std::tm parts{};
        ASSERT_NE(gmtime_r(&t, &parts), nullptr);
        char expected[64];
        std::size_t n = std::strftime(expected, sizeof expected, "%d/%b/%Y:%H:%M:%S", &parts);
        EXPECT_EQ(log_time_stamp(parts, 0), std::string(expected, n) + " +0000") << t;
        EXPECT_EQ(local_time_text(t), format_time(t, "%a %b %e %H:%M:%S %Y", false)) << t;
    }
    std::tm leap_second{};
    leap_second.tm_year = 116, leap_second.tm_mon = 11, leap_second.tm_mday = 31;
    leap_second.tm_hour = 23, leap_second.tm_min = 59, leap_second.tm_sec = 60;
    EXPECT_EQ(log_time_stamp(leap_second, 0), "31/Dec/2016:23:59:60 +0000");
    EXPECT_EQ(log_time_stamp(leap_second, -18000), "31/Dec/2016:23:59:60 -0500");
    EXPECT_EQ(log_time_stamp(leap_second, 5400), "31/Dec/2016:23:59:60 +0130");
}

TEST(FormatTime, FormatsInUtcOrLocalTime) {
    ZoneSetting zone("XST-2");
    EXPECT_EQ(format_time(sample_time, "%H:%M %a %b", true), "08:49 Sun Nov");
    EXPECT_EQ(format_time(sample_time, "%H:%M %A %B", false), "10:49 Sunday November");
    EXPECT_EQ(format_time(sample_time, "", true), "");
}

TEST(FormatTime, TooLongResultIsEmpty) {
    std::string fits(255, 'x');
    EXPECT_EQ(format_time(sample_time, fits, true), fits);
    EXPECT_EQ(format_time(sample_time, fits + "x", true), "");
    std::string growing = std::string(100, 'x');
    for (int i = 0; i < 30; ++i) growing += "%A";  // 60 characters that give 180
    EXPECT_EQ(format_time(sample_time, growing, true), "");
}

TEST(LocalTimeAndOffset, GivesTheOffsetEastOfUtc) {
    // The last two zones keep daylight-saving time all year.
    struct Case {
        const char* zone;
        long offset;
        int daylight_saving;
    } const cases[] = {
        {"XST-1", 3600, 0},
        {"XST-1XDT,0/0,J365/25", 7200, 1},
        {"EST5", -18000, 0},
        {"EST5EDT,0/0,J365/25", -14400, 1},
        {"XST-1XDT-1:30,0/0,J365/25", 5400, 1},
        {"UTC0", 0, 0},
    };
    for (const Case& c : cases) {
        ZoneSetting zone(c.zone);
        long offset = 12345;
        std::tm now = local_time_and_offset(offset);
        EXPECT_EQ(offset, c.offset) << c.zone;
        EXPECT_EQ(now.tm_isdst > 0, c.daylight_saving == 1) << c.zone;
        std::time_t utc_now = std::time(nullptr);
        std::tm expected{};
        std::time_t shifted = utc_now + c.offset;
        gmtime_r(&shifted, &expected);
        EXPECT_EQ(now.tm_yday, expected.tm_yday) << c.zone;
    }
}

TEST(MonthIndex, IsExactAndCaseSensitive) {
    struct Case {
        std::string_view text;
        int index;
    } const cases[] = {
        {"Jan", 0}, {"Jun", 5}, {"Dec", 11}, {"January", -1}, {"jan", -1}, {"", -1}, {"Ja", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(month_index(c.text), c.index) << c.text;
}

TEST(NotModifiedSince, ComparesFieldByField) {
    const std::tm file_time = utc_parts(sample_time);
    struct Case {
        std::string_view date;
        bool not_modified;
    } const cases[] = {
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun Nov 6 08:49:37 GMT 1994", true},
        {"Sunday, 06-Nov-94 08:49:36 GMT", false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"Sun Nov 6 08:49:36 GMT 1994", false},
        {"Sunday, 06-Nov-94 08:49:38 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", true},
        {"Sun Nov 6 08:49:38 GMT 1994", true},
        {"Sun Nov 6 08:49:37 1994", false},      // no word before the year: year 0
        {"Sun, 06 nov 1994 08:49:37 GMT", false},  // month -1
        {"Sun, 06 November 1994 08:49:37 GMT", false},
        {"Sun, 06 Dec 1993 08:49:37 GMT", false},  // the year decides first
        {"Sun, 01 Jan 1995 00:00:00 GMT", true},
        {"Sun, 07 Nov 1994 00:00:00 GMT", true},
        {"Sun,   06 Nov 1994 08:49:37 GMT", true},  // white space after the first space skipped
        {"yesterday", false},
        {"", false},
        {"Sun, 06-Nov-94", false},  // no clock: 00:00:00 on the day
        {"Sun, 06 Nov 1994", false},
        {"Sun, 07 Nov 1994", true},
    };
    for (const Case& c : cases) EXPECT_EQ(not_modified_since(file_time, c.date), c.not_modified) << c.date;
}

TEST(NotModifiedSince, ReadsTwoDigitYears) {
    struct Case {
        std::time_t file;
        std::string_view date;
        bool not_modified;
    } const cases[] = {
        // '06-Nov-69' is 2069 and '06-Nov-70' is 1970.
        {sample_time, "Sunday, 06-Nov-69 00:00:00 GMT", true},
        {sample_time, "Sunday, 06-Nov-70 00:00:00 GMT", false},
        {0, "Thursday, 01-Jan-70 00:00:00 GMT", true},
        {1104537600, "Sat, 01-Jan-05 00:00:00 GMT", true},  // 2005-01-01
        {1104537601, "Sat, 01-Jan-05 00:00:00 GMT", false},
        // '06-Nov' has no year: 2000.
        {946684800, "Sat, 06-Nov 00:00:00 GMT", true},   // 2000-01-01
        {978307200, "Sat, 06-Nov 00:00:00 GMT", false},  // 2001-01-01
    };
    for (const Case& c : cases) EXPECT_EQ(not_modified_since(utc_parts(c.file), c.date), c.not_modified) << c.date;
}

// A number that no int holds, read or with the century of a two-digit year
// added, makes the date unreadable: no 304.
TEST(NotModifiedSince, DatesOutOfRangeAreUnreadable) {
    const std::tm file_time = utc_parts(sample_time);
    struct Case {
        std::string_view date;
        bool not_modified;
    } const cases[] = {
        {"x 00-xxx-2147483647", false},
        {"x 06-Nov-2147483647 00:00:00", false},
        {"x 06-Nov-2147481747 00:00:00", true},  // 2147483647 once 1900 is added
        {"x 06-Nov-2147481748 00:00:00", false},
        {"x 06-Nov-99999999999999999999 00:00:00", false},
        {"x 06-Nov--2147483648 00:00:00", false},  // 2000 added: year -2147481648
        {"Sun, 06 Nov 2147483647 08:49:37 GMT", true},
        {"Sun, 06 Nov 2147483648 08:49:37 GMT", false},
        {"Sun, 06 Nov -2147483649 08:49:37 GMT", false},
        {"Sun Nov 6 08:49:37 GMT 99999999999", false},
        {"Sun, 4294967302 Nov 1994 08:49:37 GMT", false},
        {"Sun, 07 Nov 1994 2147483648:00:00 GMT", false},
        {"Sun Nov 7 08:49:37 GMT 1994 99999999999", true},  // after the last field: not read
    };
    for (const Case& c : cases) EXPECT_EQ(not_modified_since(file_time, c.date), c.not_modified) << c.date;

    // The file's own year is widened before its century is added.
    std::tm far_file = file_time;
    far_file.tm_year = std::numeric_limits<int>::max();
    EXPECT_FALSE(not_modified_since(far_file, "Sun, 06 Nov 2147483647 08:49:37 GMT"));
}

}  // namespace
}  // namespace quillsrv

// Time formatting in the C locale, and the If-modified-since comparison.
#include "util/time_format.h"

#include <array>
#include <limits>

#include "util/strings.h"

namespace quillsrv {

namespace {

constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Room of the formatted text, its terminator included.
constexpr std::size_t time_text_size = 256;

constexpr long long int_low = std::numeric_limits<int>::min(), int_high = std::numeric_limits<int>::max();

bool fits_int(long long value) { return value >= int_low && value <= int_high; }

// A small reader with the habits of the standard scan functions: numbers
// and words skip the white space before them, a literal character must come
// next, and the first field that fails stops the reading. A number that
// does not fit an int makes the whole date unreadable.
struct DateReader {
    std::string_view text;
    bool failed = false;
    bool out_of_range = false;

    void skip_white_space() {
        quillsrv::skip_white_space(text);
    }
    void number(int& out) {
        long long value = 0;
        if (failed || !take_integer(text, value)) {
            failed = true;
            return;
        }
        if (!fits_int(value)) {
            failed = out_of_range = true;
            return;
        }
        out = static_cast<int>(value);
    }
    void word(std::string_view& out) {
        if (failed) return;
        skip_white_space();
        std::size_t end = 0;
        while (end < text.size() && !is_white_space(text[end])) ++end;
        if (end == 0) {
            failed = true;
            return;
        }
        out = text.substr(0, end);
        text.remove_prefix(end);
    }
    void literal(char c) {
        if (failed) return;
        if (text.empty() || text.front() != c) {
            failed = true;
            return;
        }
        text.remove_prefix(1);
    }
    void clock(int& hour, int& minute, int& second) {
        number(hour);
        literal(':');
        number(minute);
        literal(':');
        number(second);
    }
};

struct DateFields {
    int year = 0, month = -1, day = 0, hour = 0, minute = 0, second = 0;
    bool out_of_range = false;  // a field that no int holds: the date is unreadable
};

// The date after its first word, in one of three layouts:
//   'Nov 6 08:49:37 GMT 1994'      month day clock word year
//   '06-Nov-94 08:49:37 GMT'       dd-Mon-yy clock (yy below 70 is 20yy)
//   '06 Nov 1994 08:49:37 GMT'     day month year clock
DateFields read_date(std::string_view rest) {
    DateFields date;
    DateReader in{rest};
    std::string_view month_name;
    if (!rest.empty() && is_letter(rest[0])) {
        std::string_view skipped;
        in.word(month_name);
        in.number(date.day);
        in.clock(date.hour, date.minute, date.second);
        in.word(skipped);
        in.number(date.year);
    } else if (rest.size() > 2 && rest[2] == '-') {
        std::string_view compact;
        in.word(compact);
        in.clock(date.hour, date.minute, date.second);
        date.day = static_cast<int>(text_to_integer(compact.substr(0, 2)));
        if (compact.size() > 3) month_name = compact.substr(3, 3);
        // Checked before and after the century is added: the text may hold
        // any number.
        long long year = compact.size() > 7 ? text_to_integer(compact.substr(7)) : 0;
        if (fits_int(year)) year = (year < 70 ? year + 100 : year) + 1900;
        if (fits_int(year))
            date.year = static_cast<int>(year);
        else
            date.out_of_range = true;
    } else {
        in.number(date.day);
        in.word(month_name);
        in.number(date.year);
        in.clock(date.hour, date.minute, date.second);
    }
    date.month = month_index(month_name);
    if (in.out_of_range) date.out_of_range = true;
    return date;
}

}  // namespace

// A result that would not fit 255 characters is given as "": the standard
// formatter reports no partial text then.
std::string format_time(std::time_t when, std::string_view pattern, bool utc) {
    std::tm parts{};
    if ((utc ? gmtime_r(&when, &parts) : localtime_r(&when, &parts)) == nullptr) return "";
    std::string format(pattern);
    char text[time_text_size];
    std::size_t length = std::strftime(text, sizeof text, format.c_str(), &parts);
    return std::string(text, length);
}

namespace {
constexpr std::array<std::string_view, 7> day_names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

void append_digits(std::string& out, int value, int count) {
    char digits[4];
    for (int k = count - 1; k >= 0; --k, value /= 10) digits[k] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<std::size_t>(count));
}

void append_clock(std::string& out, const std::tm& when) {
    append_digits(out, when.tm_hour, 2);
    out += ':';
    append_digits(out, when.tm_min, 2);
    out += ':';
    append_digits(out, when.tm_sec, 2);
}

// Fields that the two layouts below write as strftime would: every answer
// and log line has them, and strftime's locale machinery costs a fresh
// process more than the text. Other years go to strftime itself.
bool plain_fields(const std::tm& when) {
    return when.tm_year >= 0 && when.tm_year <= 9999 - 1900 && when.tm_mon >= 0 && when.tm_mon < 12 &&
           when.tm_wday >= 0 && when.tm_wday < 7 && when.tm_mday >= 1 && when.tm_mday <= 31 &&
           when.tm_hour >= 0 && when.tm_hour < 24 && when.tm_min >= 0 && when.tm_min < 60 && when.tm_sec >= 0 &&
           when.tm_sec <= 60;
}
}  // namespace

std::string http_date(std::time_t when) {
    std::tm parts{};
    if (gmtime_r(&when, &parts) == nullptr || !plain_fields(parts))
        return format_time(when, "%A, %d-%b-%y %T GMT", true);
    std::string text(day_names[static_cast<std::size_t>(parts.tm_wday)]);
    text += ", ";
    append_digits(text, parts.tm_mday, 2);
    text += '-';
    text += month_names[static_cast<std::size_t>(parts.tm_mon)];
    text += '-';
    append_digits(text, parts.tm_year % 100, 2);
    text += ' ';
    append_clock(text, parts);
    text += " GMT";
    return text;
}

std::string local_time_text(std::time_t when) {
    std::tm parts{};
    if (localtime_r(&when, &parts) == nullptr || !plain_fields(parts))
        return format_time(when, "%a %b %e %H:%M:%S %Y", false);
    std::string text(day_names[static_cast<std::size_t>(parts.tm_wday)].substr(0, 3));
    text += ' ';
    text += month_names[static_cast<std::size_t>(parts.tm_mon)];
    text += ' ';
    if (parts.tm_mday < 10) text += ' ';
    append_digits(text, parts.tm_mday, parts.tm_mday < 10 ? 1 : 2);
    text += ' ';
    append_clock(text, parts);
    text += ' ';
    append_digits(text, parts.tm_year + 1900, 4);
    return text;
}

std::string log_time_stamp(const std::tm& when, long offset_seconds) {
    std::string text;
    if (plain_fields(when)) {
        append_digits(text, when.tm_mday, 2);
        text += '/';
        text += month_names[static_cast<std::size_t>(when.tm_mon)];
        text += '/';
        append_digits(text, when.tm_year + 1900, 4);
        text += ':';
        append_clock(text, when);
    } else {
        char stamp[time_text_size];
        text.assign(stamp, std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S", &when));
    }
    text += offset_seconds < 0 ? " -" : " +";
    const long offset = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    append_digits(text, static_cast<int>(offset / 3600 % 100), 2);
    append_digits(text, static_cast<int>(offset % 3600 / 60), 2);
    return text;
}

std::tm local_time_and_offset(long& offset_seconds) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    offset_seconds = parts.tm_gmtoff;
    return parts;
}

int month_index(std::string_view text) {
    for (std::size_t i = 0; i < month_names.size(); ++i)
        if (month_names[i] == text) return static_cast<int>(i);
    return -1;
}

bool not_modified_since(const std::tm& file_time, std::string_view date) {
    std::size_t space = date.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view rest = date.substr(space + 1);
    skip_white_space(rest);
    const DateFields since = read_date(rest);
    if (since.out_of_range) return false;

    // Wide enough that no calendar record's year overflows.
    const long long file_fields[] = {file_time.tm_year + 1900LL, file_time.tm_mon, file_time.tm_mday,
                                     file_time.tm_hour, file_time.tm_min, file_time.tm_sec};
    const long long date_fields[] = {since.year, since.month, since.day, since.hour, since.minute, since.second};
    for (std::size_t i = 0; i < 6; ++i)
        if (file_fields[i] != date_fields[i]) return file_fields[i] < date_fields[i];
    return true;
}

}  // namespace quillsrv

// Time formatting in the C locale, and the If-modified-since comparison.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quillsrv {

// Formats `when` with a strftime pattern, in UTC or local time. A result
// longer than 255 characters is given as "".
std::string format_time(std::time_t when, std::string_view pattern, bool utc);
// 'Sunday, 06-Nov-94 08:49:37 GMT'.
std::string http_date(std::time_t when);
// The transfer log's '06/Nov/1994:08:49:37 +0100' of a broken-down time
// and its offset east of UTC in seconds.
std::string log_time_stamp(const std::tm& when, long offset_seconds);
// The error log's 'Sun Nov  6 08:49:37 1994', in local time.
std::string local_time_text(std::time_t when);
// The local time now and its offset east of UTC in seconds.
std::tm local_time_and_offset(long& offset_seconds);
// 0-11 for "Jan".."Dec" (exact case), -1 otherwise.
int month_index(std::string_view text);
// True when the file time (UTC) is not later than the date text, read in
// one of its three layouts; false when the text holds no space or a number
// that, read or with its century added, does not fit an int.
bool not_modified_since(const std::tm& file_time, std::string_view date);

}  // namespace quillsrv

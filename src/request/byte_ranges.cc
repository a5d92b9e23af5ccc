// Reading a Range header against a document's size.
#include "request/byte_ranges.h"

#include <charconv>

#include "util/strings.h"

namespace quillsrv {

namespace {

// A run of digits, the whole of `text`, as a number; false for anything
// else (a sign, a blank, nothing, or a value too large).
bool whole_number(std::string_view text, long long& value) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{};
}

}  // namespace

RangeChoice choose_byte_range(std::string_view header, long long size, ByteRange& range) {
    header = trimmed(header);
    constexpr std::string_view unit = "bytes=";
    if (!starts_with_ignoring_case(header, unit)) return RangeChoice::whole;
    std::string_view spec = trimmed(header.substr(unit.size()));
    if (spec.find(',') != std::string_view::npos) return RangeChoice::whole;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeChoice::whole;
    std::string_view first_text = spec.substr(0, dash);
    std::string_view last_text = spec.substr(dash + 1);

    long long first = 0;
    long long last = size - 1;
    if (first_text.empty()) {
        long long count = 0;
        if (!whole_number(last_text, count)) return RangeChoice::whole;
        first = count < size ? size - count : 0;
        if (count == 0) first = size;
    } else {
        if (!whole_number(first_text, first)) return RangeChoice::whole;
        if (!last_text.empty()) {
            long long end = 0;
            if (!whole_number(last_text, end) || end < first) return RangeChoice::whole;
            if (end < last) last = end;
        }
    }
    if (first >= size) return RangeChoice::beyond_end;
    range.first = first;
    range.last = last;
    return RangeChoice::part;
}

}  // namespace quillsrv

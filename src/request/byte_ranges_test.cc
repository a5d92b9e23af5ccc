/*
 * Runs choose_byte_range over a table of Range headers and document sizes, checking the kind of
 * answer and, for a part, its first and last byte.
 */
#include "request/byte_ranges.h"

#include <gtest/gtest.h>

namespace quillsrv {
namespace {

// The order of the checks shows in some cases: "bytes=200-100" of 100 bytes is whole, not
// beyond_end, because a reversed range is rejected before its start is compared with the size. The
// twenty nines do not fit a long long, so that header counts as malformed.
TEST(ChooseByteRange, OneRangeOfBytesOrTheWholeDocument) {
    constexpr RangeChoice whole = RangeChoice::whole;
    constexpr RangeChoice part = RangeChoice::part;
    constexpr RangeChoice beyond = RangeChoice::beyond_end;
    struct Case {
        std::string_view header;
        long long size;
        RangeChoice choice;
        long long first, last;  // of a part
    } const cases[] = {
        {"bytes=0-9", 100, part, 0, 9},
        {"bytes=10-", 100, part, 10, 99},
        {"bytes=-10", 100, part, 90, 99},
        {"bytes=-1000", 100, part, 0, 99},
        {"bytes=50-1000", 100, part, 50, 99},
        {"bytes=99-99", 100, part, 99, 99},
        {"bytes=0-0", 1, part, 0, 0},
        {"BYTES=1-2", 100, part, 1, 2},
        {" bytes= 1-2 ", 100, part, 1, 2},
        {"bytes=100-", 100, beyond, 0, 0},
        {"bytes=100-200", 100, beyond, 0, 0},
        {"bytes=-0", 100, beyond, 0, 0},
        {"bytes=0-", 0, beyond, 0, 0},
        {"bytes=-5", 0, beyond, 0, 0},
        {"bytes=0-1,3-4", 100, whole, 0, 0},
        {"bytes=0-1,", 100, whole, 0, 0},
        {"bytes=5-3", 100, whole, 0, 0},
        {"bytes=200-100", 100, whole, 0, 0},
        {"items=0-1", 100, whole, 0, 0},
        {"bytes 0-1", 100, whole, 0, 0},
        {"bytes=", 100, whole, 0, 0},
        {"bytes=-", 100, whole, 0, 0},
        {"bytes=a-b", 100, whole, 0, 0},
        {"bytes=1-2-3", 100, whole, 0, 0},
        {"bytes=+1-2", 100, whole, 0, 0},
        {"bytes=1 -2", 100, whole, 0, 0},
        {"bytes=99999999999999999999-", 100, whole, 0, 0},
        {"", 100, whole, 0, 0},
    };
    for (const Case& c : cases) {
        // Neither -1 is a possible position, so a part answer that left the range unfilled would
        // fail.
        ByteRange range{-1, -1};
        RangeChoice choice = choose_byte_range(c.header, c.size, range);
        // Cast to int so that a failure prints readable numbers.
        EXPECT_EQ(static_cast<int>(choice), static_cast<int>(c.choice)) << c.header << " of " << c.size;
        if (c.choice == part && choice == part) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
}

}  // namespace
}  // namespace quillsrv

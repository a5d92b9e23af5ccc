// The byte range a request asks of a document (its Range header).
#pragma once

#include <string_view>

namespace quillsrv {

// How a Range header is answered for a document of a given size.
enum class RangeChoice { whole, part, beyond_end };

// A part of a document: its first and its last byte, both included.
struct ByteRange {
    long long first = 0;
    long long last = 0;
};

// Range header format: exactly one range of the unit "bytes" (in any case),
// white space allowed around the range:
//   bytes=a-b    bytes a to b; an end past the document is cut to its last byte
//   bytes=a-     from byte a to the end
//   bytes=-n     the last n bytes (all of them when the document is shorter)
// Returns part with `range` filled; beyond_end when the range starts at or
// past the end of the document (so also "-0", and every range of an empty
// document); whole for anything else: several ranges, another unit, a
// malformed range, or one whose end is before its start.
RangeChoice choose_byte_range(std::string_view header, long long size, ByteRange& range);

}  // namespace quillsrv

// The buffered input reader and the configuration-line reader.
#include "util/config_line.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "server/platform.h"
#include "util/strings.h"

namespace quillsrv {

namespace {

bool is_space_or_tab(int c) { return c == ' ' || c == '\t'; }

// What the line reader makes of each byte, one table lookup each: every
// process scans all of its configuration files.
enum ByteKind : unsigned char {
    plain_byte,  // stored as it is, part of a word
    white_byte,  // VT and FF: stored as they are, but they end words
    blank_byte,  // space and tab
    other_byte,  // CR, LF and the byte 4
};
struct ByteKinds {
    ByteKind at[256] = {};
    constexpr ByteKinds() {
        at[static_cast<unsigned char>('\v')] = at[static_cast<unsigned char>('\f')] = white_byte;
        at[static_cast<unsigned char>(' ')] = at[static_cast<unsigned char>('\t')] = blank_byte;
        for (unsigned char c : {'\r', '\n', '\x04'}) at[c] = other_byte;
    }
};
constexpr ByteKinds byte_kinds;

ByteKind kind_of(const char* p) { return byte_kinds.at[static_cast<unsigned char>(*p)]; }

// The number of buffered bytes from the read position on, at most `limit`,
// that the line reader stores as they are: none of blank, tab, CR, LF and
// the byte 4 (VT and FF are stored as they are).
std::size_t plain_run(const InputFile& in, std::size_t limit) {
    const char* start = in.block.get() + in.position;
    const char* end = start + std::min(limit, in.count - in.position);
    const char* p = start;
    while (p < end && kind_of(p) < blank_byte) ++p;
    return static_cast<std::size_t>(p - start);
}

// The first byte from `p` on, before `end`, that is neither space nor tab.
const char* pass_blanks(const char* p, const char* end) {
    // Aligned columns are long runs of spaces: eight at a time first.
    // The first byte of a word that is not eight spaces is found from the
    // bits that differ from them.
    constexpr std::uint64_t eight_spaces = 0x2020202020202020u;
    for (std::uint64_t word = 0; end - p >= 8; p += 8) {
        std::memcpy(&word, p, sizeof word);
        if (std::uint64_t others = word ^ eight_spaces; others != 0) {
            const int first_other_bit =
                std::endian::native == std::endian::little ? std::countr_zero(others) : std::countl_zero(others);
            p += first_other_bit / 8;
            break;
        }
    }
    while (p < end && is_space_or_tab(*p)) ++p;
    return p;
}

// Passes the buffered spaces and tabs at the read position.
void pass_buffered_blanks(InputFile& in) {
    const char* start = in.block.get();
    in.position = static_cast<std::size_t>(pass_blanks(start + in.position, start + in.count) - start);
}



// The line at the read position, when the byte path would read it without
// a cut and without a refill: it ends with an LF within the buffered bytes
// and is no longer than `room` even before its blanks are folded. `end` is
// its LF, or the CR right before it, which is dropped.
struct BufferedLine {
    const char* start = nullptr;
    const char* end = nullptr;
    const char* lf = nullptr;
};
bool find_buffered_line(InputFile& in, std::size_t room, BufferedLine& line) {
    // A used-up block (a file's first one among them) is read here, so that
    // the line at its start can take a one-pass path too; the byte path
    // would read the same block first.
    if (in.position >= in.count && refill_input(in) >= 0) in.position = 0;
    if (in.position >= in.count) return false;
    line.start = in.block.get() + in.position;
    line.lf = static_cast<const char*>(std::memchr(line.start, '\n', in.count - in.position));
    if (line.lf == nullptr) return false;
    line.end = line.lf > line.start && line.lf[-1] == '\r' ? line.lf - 1 : line.lf;
    return static_cast<std::size_t>(line.end - line.start) <= room;
}

// Reads the line at the read position in one pass when it is a buffered
// line (above) that holds no byte 4 and no CR but the one before its LF:
// the byte path would read it to the same result. False, with no line read,
// for any other line.
bool read_whole_buffered_line(std::string& text, std::size_t room, InputFile& in) {
    BufferedLine line;
    if (!find_buffered_line(in, room, line)) return false;
    const char* const end = line.end;
    const char* const buffered_end = in.block.get() + in.count;

    // Eight bytes of slack: words are copied eight bytes at a time.
    text.resize(static_cast<std::size_t>(end - line.start) + 8);
    char* const first = text.data();
    char* out = first;
    const char* p = line.start;
    for (;;) {
        // Blanks: none kept in front, one space between words, none at the
        // end (the line's end byte, CR or LF, is not a blank).
        if (kind_of(p) == blank_byte) {
            // Mostly a single space between words.
            ++p;
            if (kind_of(p) == blank_byte) p = pass_blanks(p, end);
            if (out != first && p < end) *out++ = ' ';
        }
        if (p == end) break;
        // A word, up to the next byte that is not stored as it is: eight
        // bytes at a time up to the first byte that is a space or below it,
        // where all such bytes lie (the line's end byte among them), then one
        // at a time. The output never runs ahead of the input, so the eight
        // bytes stored always fit in the text and its slack.
        while (buffered_end - p >= 8) {
            std::memcpy(out, p, 8);
            std::size_t plain = bytes_above_space(p);
            p += plain;
            out += plain;
            if (plain < 8) break;
        }
        while (kind_of(p) <= white_byte) *out++ = *p++;
        if (p == end) break;
        if (kind_of(p) == other_byte) return false;
    }
    text.resize(static_cast<std::size_t>(out - first));
    in.position = static_cast<std::size_t>(line.lf + 1 - in.block.get());
    return true;
}

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      block(std::move(other.block)),
      count(std::exchange(other.count, 0)),
      position(std::exchange(other.position, 0)),
      ended(std::exchange(other.ended, false)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) close_handle(fd);
        fd = std::exchange(other.fd, -1);
        block = std::move(other.block);
        count = std::exchange(other.count, 0);
        position = std::exchange(other.position, 0);
        ended = std::exchange(other.ended, false);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd >= 0) close_handle(fd);
}

bool open_input(InputFile& in, const std::string& path) {
    int fd = open_for_reading(path);
    if (fd < 0) return false;
    attach_input(in, fd);
    return true;
}

void attach_input(InputFile& in, int fd) {
    in = InputFile{};
    in.fd = fd;
}

int refill_input(InputFile& in) {
    in.count = in.position = 0;
    if (in.ended || in.fd < 0) return -1;
    // Left uninitialised: every byte used is one that a read filled.
    if (!in.block) in.block = std::make_unique_for_overwrite<char[]>(input_block_size);
    long count = read_handle(in.fd, in.block.get(), input_block_size);
    if (count <= 0) {
        in.ended = true;
        return -1;
    }
    in.count = static_cast<std::size_t>(count);
    in.position = 1;
    return static_cast<unsigned char>(in.block[0]);
}

void close_input(InputFile& in) { in = InputFile{}; }

// A physical line is read byte by byte (read_config_line_bytewise below):
//   leading spaces and tabs          dropped
//   a run of spaces and tabs         one space (while there is room)
//   CR                               dropped, the byte after it is taken as is
//                                    (an LF or a byte 4 still ends the line)
//   LF or the byte 4                 ends the line
//   the (size - 1)-th character      ends the line; the byte in hand is lost
// and trailing spaces are removed. A line that needs none of the CR, byte 4
// and cut rules, and lies whole in the buffered block, comes to the same in
// one pass.
bool read_config_line(std::string& line, std::size_t size, InputFile& in) {
    // Nearly every line lies whole in the buffered block: one pass then.
    if (read_whole_buffered_line(line, size > 0 ? size - 1 : 0, in)) return false;
    return read_config_line_bytewise(line, size, in);
}

bool take_buffered_line_words(std::vector<std::string_view>& words, std::size_t size, InputFile& in) {
    words.clear();
    BufferedLine line;
    if (!find_buffered_line(in, size > 0 ? size - 1 : 0, line)) return false;
    const char* const end = line.end;
    const char* const buffered_end = in.block.get() + in.count;
    const char* p = line.start;
    for (;;) {
        // Mostly a single space between words.
        if (kind_of(p) == blank_byte && kind_of(++p) == blank_byte) p = pass_blanks(p, end);
        if (p == end) break;
        // A comment: only a byte 4 in it would end it early (as it ends any
        // line); none of its other bytes counts.
        if (words.empty() && *p == '#') {
            if (std::memchr(p, '\x04', static_cast<std::size_t>(end - p)) != nullptr) return false;
            break;
        }
        // A word runs to the first byte that is no plain byte: the scan stops
        // at the first byte that is a space or below it, eight at a time,
        // then goes on past plain bytes among those one at a time.
        const char* const word = p;
        while (buffered_end - p >= 8) {
            std::size_t plain = bytes_above_space(p);
            p += plain;
            if (plain < 8) break;
        }
        while (kind_of(p) == plain_byte) ++p;
        words.emplace_back(word, static_cast<std::size_t>(p - word));
        if (p == end) break;
        // A CR, a byte 4, VT or FF inside the line, or a blank that a
        // backslash keeps in its word: the line is read the long way.
        if (kind_of(p) != blank_byte || p[-1] == '\\') {
            words.clear();
            return false;
        }
    }
    in.position = static_cast<std::size_t>(line.lf + 1 - in.block.get());
    return true;
}

bool read_config_line_bytewise(std::string& line, std::size_t size, InputFile& in) {
    const std::size_t room = size > 0 ? size - 1 : 0;
    bool met_end = false;
    auto next = [&]() {
        int c = read_byte(in);
        if (c < 0) met_end = true;
        return c;
    };
    // Blank runs are common (aligned columns): the buffered ones are passed
    // at once.
    auto next_non_blank = [&]() {
        pass_buffered_blanks(in);
        int c;
        do c = next(); while (is_space_or_tab(c));
        return c;
    };

    line.clear();
    int c = next_non_blank();
    for (;;) {
        if (is_space_or_tab(c)) {
            if (line.size() < room) line.push_back(' ');
            c = next_non_blank();
        }
        if (c == '\r') c = next();
        if (c < 0 || c == '\n' || c == 4 || line.size() >= room) break;
        line.push_back(static_cast<char>(c));
        // The plain bytes after it that are already buffered go in at once.
        std::size_t run = plain_run(in, room - line.size());
        line.append(in.block.get() + in.position, run);
        in.position += run;
        c = next();
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return met_end;
}

}  // namespace quillsrv

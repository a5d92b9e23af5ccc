// The buffered input reader and the configuration-line reader.
#include "util/config_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "server/platform.h"

namespace quillsrv {

namespace {

bool is_space_or_tab(int c) { return c == ' ' || c == '\t'; }

// The bytes that end a run of plain bytes, one table lookup each: every
// process scans all of its configuration files.
struct RunEnds {
    bool at[256] = {};
    constexpr RunEnds() {
        for (unsigned char c : {' ', '\t', '\r', '\n', '\x04'}) at[c] = true;
    }
};
constexpr RunEnds run_ends;

// The number of buffered bytes from the read position on, at most `limit`,
// that the line reader stores as they are: none of blank, tab, CR, LF and
// the byte 4.
std::size_t plain_run(const InputFile& in, std::size_t limit) {
    const char* start = in.block.get() + in.position;
    const char* end = start + std::min(limit, in.count - in.position);
    const char* p = start;
    while (p < end && !run_ends.at[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<std::size_t>(p - start);
}

// Passes the buffered spaces and tabs at the read position.
void pass_buffered_blanks(InputFile& in) {
    const char* start = in.block.get();
    const char* p = start + in.position;
    const char* end = start + in.count;
    // Aligned columns are long runs of spaces: eight at a time first.
    constexpr std::uint64_t eight_spaces = 0x2020202020202020u;
    for (std::uint64_t word = 0; end - p >= 8; p += 8) {
        std::memcpy(&word, p, sizeof word);
        if (word != eight_spaces) break;
    }
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    in.position = static_cast<std::size_t>(p - start);
}

}  // namespace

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

void close_input(InputFile& in) {
    if (in.fd >= 0) close_handle(in.fd);
    in = InputFile{};
}

// A physical line is read byte by byte:
//   leading spaces and tabs          dropped
//   a run of spaces and tabs         one space (while there is room)
//   CR                               dropped, the byte after it is taken as is
//   LF or the byte 4                 ends the line
//   the (size - 1)-th character      ends the line; the byte in hand is lost
// and trailing spaces are removed.
bool read_config_line(std::string& line, std::size_t size, InputFile& in) {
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

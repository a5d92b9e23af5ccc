// The buffered input reader and the configuration-line reader.
#include "util/config_line.h"

#include "server/platform.h"

namespace quillsrv {

namespace {

constexpr std::size_t input_block_size = 4096;

bool is_space_or_tab(int c) { return c == ' ' || c == '\t'; }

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

int read_byte(InputFile& in) {
    if (in.position < in.buffer.size()) return static_cast<unsigned char>(in.buffer[in.position++]);
    if (in.ended || in.fd < 0) return -1;
    in.buffer.resize(input_block_size);
    long count = read_handle(in.fd, in.buffer.data(), in.buffer.size());
    if (count <= 0) {
        in.buffer.clear();
        in.position = 0;
        in.ended = true;
        return -1;
    }
    in.buffer.resize(static_cast<std::size_t>(count));
    in.position = 1;
    return static_cast<unsigned char>(in.buffer[0]);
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

    line.clear();
    int c;
    do c = next(); while (is_space_or_tab(c));
    for (;;) {
        if (is_space_or_tab(c)) {
            if (line.size() < room) line.push_back(' ');
            do c = next(); while (is_space_or_tab(c));
        }
        if (c == '\r') c = next();
        if (c < 0 || c == '\n' || c == 4 || line.size() >= room) break;
        line.push_back(static_cast<char>(c));
        c = next();
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return met_end;
}

}  // namespace quillsrv

// A lean buffered reader over a file descriptor and the configuration-line
// reader used by every configuration file.
#pragma once

#include <string>

namespace quillsrv {

struct InputFile {
    int fd = -1;
    std::string buffer;          // read-ahead, filled in blocks
    std::size_t position = 0;    // next unread byte of `buffer`
    bool ended = false;          // end of file or a read error was met
};

// Opens `path` for reading; false (errno kept) when it cannot be opened.
bool open_input(InputFile& in, const std::string& path);
// Reads a descriptor that is already open (takes ownership of it).
void attach_input(InputFile& in, int fd);
// The next byte, or -1 at the end of the file or on a read error.
int read_byte(InputFile& in);
void close_input(InputFile& in);

// Reads one configuration line into `line`, at most `size` - 1 characters:
// leading blanks dropped, blank runs folded to one space, one CR before a
// byte dropped, trailing spaces removed; the line ends at LF or the byte 4.
// Returns true when the file ended (or failed) during this call: the line is
// then not usable and the caller stops reading, so a last line without a
// line feed is never processed.
bool read_config_line(std::string& line, std::size_t size, InputFile& in);

}  // namespace quillsrv

// A lean buffered reader over a file descriptor and the configuration-line
// reader used by every configuration file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillsrv {

// Owns its descriptor: a reader left early (a configuration read ahead
// that meets an error) closes it too.
struct InputFile {
    int fd = -1;
    std::unique_ptr<char[]> block;  // read-ahead, allocated at the first read
    std::size_t count = 0;          // bytes of `block` filled by the last read
    std::size_t position = 0;       // next unread byte of `block`
    bool ended = false;             // end of file or a read error was met

    InputFile() = default;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    ~InputFile();
};

// The file is read in blocks of this many bytes.
constexpr std::size_t input_block_size = 16384;

// Opens `path` for reading; false (errno kept) when it cannot be opened.
bool open_input(InputFile& in, const std::string& path);
// Reads a descriptor that is already open (takes ownership of it).
void attach_input(InputFile& in, int fd);
// Reads the next block and returns its first byte, or -1 at the end of the
// file or on a read error.
int refill_input(InputFile& in);
// The next byte, or -1 at the end of the file or on a read error. Inline:
// the readers take their files byte by byte.
inline int read_byte(InputFile& in) {
    if (in.position < in.count) return static_cast<unsigned char>(in.block[in.position++]);
    return refill_input(in);
}
void close_input(InputFile& in);

// Reads one configuration line into `line`, at most `size` - 1 characters:
// leading blanks dropped, blank runs folded to one space, one CR before a
// byte dropped, trailing spaces removed; the line ends at LF or the byte 4.
// Returns true when the file ended (or failed) during this call: the line is
// then not usable and the caller stops reading, so a last line without a
// line feed is never processed.
bool read_config_line(std::string& line, std::size_t size, InputFile& in);
// The same reading, byte by byte for every line. read_config_line takes this
// path for the lines that do not lie plain and whole in the buffered block;
// it gives the same results for all the others.
bool read_config_line_bytewise(std::string& line, std::size_t size, InputFile& in);

// The words of the next line, without a copy, for a reader that wants only
// its words: when the next line lies whole in the buffered block and is
// plain enough that its words are those that read_config_line and then
// take_config_word would give (it holds no CR but one before its LF, no
// byte 4, VT or FF, no blank right after a backslash, and it needs no cut),
// the line is passed, `words` holds views of its words (valid until the next
// read) and the result is true. A comment (its first character "#", and no
// byte 4 in it) is passed as well, with `words` left empty as for an empty
// line: neither holds anything to act on. Otherwise no line is passed (a
// used-up block may have been read anew), `words` is empty and the result is
// false: the caller reads the line with read_config_line.
bool take_buffered_line_words(std::vector<std::string_view>& words, std::size_t size, InputFile& in);

}  // namespace quillsrv

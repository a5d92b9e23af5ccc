// What the keyword-driven configuration readers share: the line size, the
// keyword loop and the two ways a configuration file ends the process.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform_spares.h"
#include "server/response_stream.h"
#include "util/config_line.h"

namespace quillsrv {

// A configuration line is read into this many bytes: at most 255 characters,
// and a longer line comes back as several lines.
constexpr std::size_t config_line_size = 256;

// Where a reader stands: its message stream, the file name its messages
// name, and the number of the line being read (counted from 1, comments and
// empty lines included).
struct ConfigPlace {
    ResponseStream& messages;
    std::string_view file;
    int line = 0;
};

// One row of a keyword table: the keyword as the files write it and what it
// does with the rest of the line (the text after the keyword and its blanks).
struct ConfigKeyword {
    std::string_view name;
    void (*apply)(std::string_view rest, ConfigPlace& place);
};

// True for a line that holds nothing to act on: empty, or a comment (its
// first kept character is "#").
bool is_skipped_line(std::string_view line);

// Reads `in` to its end: counts each line in `place.line`, skips comments and
// empty lines, cuts the keyword and runs the row whose name equals it ignoring
// case. A keyword without a row is reported with "Unknown keyword %s.\n" and
// ends the process with status 1. A last line without a line feed is not
// acted on.
void read_keyword_lines(InputFile& in, ConfigPlace& place, std::span<const ConfigKeyword> keywords);

// Writes "Syntax error on line N of FILE:\n" and then the parts of `message`
// to the message stream and flushes it; the process goes on.
void report_syntax(const ConfigPlace& place, std::initializer_list<std::string_view> message);
// How many messages report_syntax has written in this process, so that a
// configuration check can fail on a line the server reads on past.
int syntax_report_count();
// What a process does before it ends on a configuration error, given the
// message lines already written (a per-connection process answers its
// client and logs them); none by default.
using ConfigurationFailure = void (*)(std::string_view lines);
void set_configuration_failure(ConfigurationFailure action);
// Runs the configuration-failure action with `lines`, then ends the process
// with status 1.
[[noreturn]] void end_on_configuration_error(std::string_view lines);
// report_syntax, then ends the process with status 1.
[[noreturn]] void report_syntax_error(const ConfigPlace& place,
                                      std::initializer_list<std::string_view> message);
// Writes the parts of `message` (the "quillsrv: could not open ..." line) to
// `messages`, then "fopen: <system text of error>\n" to standard error, and
// ends the process with status 1.
[[noreturn]] void report_open_failure(ResponseStream& messages,
                                      std::initializer_list<std::string_view> message, int error);
// The action in force.
ConfigurationFailure configuration_failure();

// What a reading of the configuration depended on, noted while
// `noted` is set: each file read (as it was when opened) and each
// directory whose existence a line required.
struct ConfigurationSource {
    std::string path;
    bool directory = false;
    FileIdentity identity;  // of a file
};
struct ConfigurationSources {
    bool noted = false;
    bool complete = true;  // cleared when a file could not be looked at
    std::vector<ConfigurationSource> list;
};
extern ConfigurationSources configuration_sources;
void note_configuration_file(const InputFile& in, std::string_view path);
void note_configuration_directory(std::string_view path);

}  // namespace quillsrv

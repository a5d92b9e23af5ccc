// The access configuration file and per-directory access files: the section
// table they fill and the readers of both kinds of text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/response_stream.h"
#include "util/config_line.h"

namespace quillsrv {

// Override bits: what a per-directory file below a section may hold.
constexpr unsigned char override_limit = 0x01;        // <Limit blocks
constexpr unsigned char override_options = 0x02;      // Options
constexpr unsigned char override_file_info = 0x04;    // AddType, DefaultType, AddEncoding
constexpr unsigned char override_auth_config = 0x08;  // AuthName, AuthType, AuthUserFile, AuthGroupFile
constexpr unsigned char override_indexes = 0x10;      // the listing directives
constexpr unsigned char override_all = 0x1F;

// Order rules of a <Limit block, per method.
constexpr int order_deny_allow = 0;
constexpr int order_allow_deny = 1;
constexpr int order_mutual_failure = 2;

// Method indexes run from 0 (GET) to 3 (DELETE).
constexpr int method_count = 4;

using MethodLists = std::array<std::vector<std::string>, method_count>;

// One directory section, from the access configuration file or from one
// per-directory file. Each list's size is its count.
struct DirectorySection {
    std::string pattern;                // wildcard pattern, or a directory ending in "/"
    unsigned char options = 0x10;       // 0x10: the section has no Options line
    unsigned char overrides = override_all;
    std::array<int, method_count> order{};
    MethodLists allow_hosts;
    MethodLists require_lines;          // the text after "require", per line
    std::optional<std::string> auth_type;
    std::optional<std::string> auth_name;
    std::optional<std::string> auth_user_file;
    std::optional<std::string> auth_group_file;
    MethodLists deny_hosts;
    bool per_directory = false;         // read from a per-directory file
    std::array<bool, method_count> limited{};  // named by a <Limit block
};

// The sections of the access configuration file in file order, then one per
// per-directory file read during this process's evaluations. The table and
// its lists grow as needed, so that no number of sections or entries can run
// past an end: a parsed document that includes many files re-reads the
// per-directory files (and appends their sections again) for each of them.
extern std::vector<DirectorySection> section_table;

// Empties the section table and reads access_config_path into it. Messages
// go to `messages`; every error ends the process with status 1.
void parse_access_config(ResponseStream& messages);

// Reads the per-directory file of `directory` (a path without a trailing
// "/") with the override byte `overrides` into a new section at the end of
// the table. A file that cannot be opened, or is not a regular file, is no
// error: false, and nothing is appended. A syntax error or override violation ends the request with the
// 500 page.
bool read_access_file(std::string_view directory, unsigned char overrides, ResponseStream& out);

// read_access_file, once per process for each directory and override byte:
// the index of the file's section, or -1 when there is no file. A parsed
// document evaluates the same directories for every file it includes, and
// neither the section table nor the listing and type tables the file's
// directives add to may grow with the number of evaluations.
int read_access_file_once(const std::string& directory, unsigned char overrides, ResponseStream& out);

// Section body format (one directive a line; "#" lines and empty lines are
// skipped everywhere):
//   Options word...            AllowOverride word...
//   AuthName rest of line      AuthType|AuthUserFile|AuthGroupFile word
//   AddType type name          AddEncoding encoding extension
//   DefaultType type           Redirect prefix url
//   <listing directive> ...    <Limit METHOD...> ... </Limit>
//   </Directory>
// Fills a new section for `pattern` with `allowed` as its override byte and
// appends it to the table; returns the line number reached. `path` names the
// per-directory file being read, or is null for the access configuration
// file. Every error ends the process (see report_access_error).
int parse_access_dir(InputFile& in, int line_number, unsigned char allowed, std::string_view pattern,
                     const std::string* path, ResponseStream& out);

// Never returns. For the access configuration file (`path` null): the two
// message lines on `out` and exit status 1. For a per-directory file: the
// 500 page naming the file and the reason, at most 255 characters.
[[noreturn]] void report_access_error(int line_number, std::string_view reason,
                                      const std::string* path, ResponseStream& out);

}  // namespace quillsrv

// Password hashing by the system's crypt(3) library, reading a secret from
// the terminal without echo, and the file creation of the password tool.
#pragma once

#include <string>
#include <string_view>

namespace quillsrv {

// The crypt(3) hash of `password` under `setting` (a full hash or a salt
// from crypt_make_setting), or "" when the library refuses the setting or is
// not available.
std::string crypt_hash(const std::string& password, const std::string& setting);
// A fresh setting (method prefix, cost and random salt) for the method
// `prefix` ("$2y$", "$2b$", "$6$", "$5$", "$y$"; "" picks the library's
// preferred method) at cost `count` (0: the library's default for the
// method), or "" when the method or the cost is refused.
std::string crypt_make_setting(const std::string& prefix, unsigned long count = 0);

// True when standard input is a terminal.
bool input_is_terminal();
// Writes `prompt` to the terminal and reads one line from it with echo
// turned off; the line feed is not kept. False at end of input or when no
// terminal can be used.
bool read_secret_line(std::string_view prompt, std::string& secret);

// Creates `path` afresh for writing and returns its descriptor, or -1. A
// file or link already at `path` is removed first, never followed. The new
// file gets the permission bits, the group and (where allowed) the owner of
// the existing file `like`, so a private user file stays private; without
// one it is made with mode 0640.
int create_replacement_file(const std::string& path, const std::string& like);

}  // namespace quillsrv

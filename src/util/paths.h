// Slash-separated path routines and the file routines that look a name up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/platform.h"

namespace quillsrv {

// Texts copied by the path routines hold at most this many characters.
constexpr std::size_t path_limit = 255;

// Whether a failed lookup is retried under the name's 8.3 short form. Off:
// file systems here keep long names, and the retry would let a long name
// reach a file through a path that no access rule sees.
constexpr bool short_name_retry = false;

// directory + "/" (unless it already ends in one and is not empty) + name.
std::string join_path(std::string_view directory, std::string_view name);
// The same path into `out`, whose room is reused (neither text may lie in it).
void join_path_into(std::string& out, std::string_view directory, std::string_view name);
// The source with "/" appended unless it ends in one; "" gives "/".
std::string copy_with_trailing_slash(std::string_view source);
int count_slashes(std::string_view path);
// The characters of `path` before its n-th "/" (n >= 1); the whole path when
// it has fewer. 'C:/a/b/c' with 2 gives 'C:/a'; '/a/b' with 1 gives ''.
std::string path_up_to_slash(std::string_view path, int n);
// Every run of "/" becomes one "/".
void collapse_slashes(std::string& path);
// Removes ".." references together with the segment before each:
// '/a/b/../c' gives '/a/c', '/a/..' gives '', '/x/y..' gives '/x'.
void remove_parent_segments(std::string& path);
// Removes every "." segment: '/a/./b' gives '/a/b', and a trailing "/."
// leaves its "/" ('/a/.' gives '/a/').
void remove_dot_segments(std::string& path);
// Brings a URL path (or a relative path) to the one form that the access
// rules see: runs of "/" become one, "." segments go, then parent
// references go with the segment before each. Every spelling of a path
// ('/./a', '//a', '/b/../a') gives the same text ('/a'), and the result
// keeps that form.
void make_canonical_path(std::string& path);
// Replaces the first `count` characters of `text` by `replacement`.
void replace_prefix(std::size_t count, std::string& text, std::string_view replacement);
// True for zero or more letters followed by "://".
bool has_url_scheme(std::string_view text);
// Removes a last "/" or "\" from a path of 3 or more characters whose
// character before it is not ":". True when something was removed.
bool strip_one_trailing_slash(std::string& path);
// The 8.3 form of every segment ('longfilename.html' gives 'longfile.htm');
// true when any character was dropped.
bool short_name_form(std::string_view path, std::string& out);
// Drive-prefix reconciliation, then wildcard_match. 0 on a match. The
// current drive of a text with a drive prefix is "C".
int path_matches_pattern(std::string_view path, std::string_view pattern);

// Opens a file for reading (descriptor, or -1), with the short-name retry
// when it is turned on.
int open_file_with_fallback(const std::string& path);
// File status of the path with one trailing "/" or "\" removed; 0 or -1.
int stat_with_fallback(std::string_view path, FileStatus& status);
// The entry names of a directory (one trailing slash stripped first).
bool open_dir_with_fallback(std::string_view path, std::vector<std::string>& names);
// True for an existing directory.
bool path_is_directory(std::string_view path);
// Makes the directory part of `path` (before its last "/") the current
// directory; a failure is ignored.
void enter_directory_of(std::string_view path);
// The execute test made before a script runs.
bool file_is_executable(const FileStatus& status);

}  // namespace quillsrv

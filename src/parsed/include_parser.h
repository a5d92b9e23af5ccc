// The scanner of parsed documents: copying text up to a directive, and
// reading a directive's name and parameters one character at a time.
//
// A directive has the form
//     <!--#name param="value" param="value" -->
// The name ends at the first white space after it; parameters are a name,
// "=", and a value in double quotes, separated by any white space, and a
// backslash makes the next character literal in a name or a value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/response_stream.h"
#include "util/config_line.h"

namespace quillsrv {

// What starts a directive, and what ends one.
constexpr std::string_view directive_start = "<!--#";
constexpr std::string_view directive_end = "-->";
// A directive name holds at most this many characters; the rest of a longer
// name is read and dropped.
constexpr std::size_t directive_name_limit = 255;
// A parameter's name, its "=", its value and the closing quote together
// hold at most this many characters.
constexpr std::size_t directive_param_limit = 255;

// Writes `text` to the response and adds its length to request.bytes_sent
// (unless that is -1). Every byte of a parsed document goes through here;
// while a document is served, each write is bounded by the time-out
// (arm_document_alarm).
void write_document_text(ResponseStream& out, std::string_view text);

// Copies `in` to `out` (when not null) up to the next `marker`, which is
// consumed and not copied. The characters of a partial match are copied when
// the match breaks; the character that broke it is copied too and is not
// taken as the start of a new match. Returns 0 when the marker was read, 1
// when the input ended first: the input is then closed and the characters
// of a partial match at its end are lost.
int copy_until_marker(InputFile& in, std::string_view marker, ResponseStream* out);

// Skips white space and reads a directive name up to the next white-space
// character, which is consumed. Returns 0, or 1 when the input ended (the
// input is then closed).
int read_directive_name(InputFile& in, std::string& name);

// Reads the next parameter of a directive into `name` and `value`. At the
// directive's end ("-->" after optional white space) `name` becomes "done"
// and `value` empty. Returns 0 on success; 1 when the input ended (it is
// then closed), when the character after "=" is not a double quote, or when
// the parameter is longer than directive_param_limit.
int read_directive_param(InputFile& in, std::string& name, std::string& value);

}  // namespace quillsrv

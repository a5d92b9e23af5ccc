// Word, line and wildcard routines on byte strings. Nothing here allocates
// beyond the strings it returns, keeps state, or reports errors.
#pragma once

#include <string>
#include <string_view>

namespace quillsrv {

// Returns the text before the first `stop` and removes it, and the stop, from
// the front of `line`. Two stops in a row give an empty word; without a stop
// the whole line is the word and the line becomes empty.
std::string_view take_word(std::string_view& line, char stop);
// String form: removes the word and the stop from the front of `line`.
std::string take_word(std::string& line, char stop);

// Skips white space, returns the next word and skips the white space after
// it. A white-space character right after a backslash belongs to the word,
// and the backslash stays in it ('a\ b c' gives 'a\ b').
std::string_view take_config_word(std::string_view& line);

// Index of the first / last `c` in `text`, or -1.
int first_index_of(std::string_view text, char c);
int last_index_of(std::string_view text, char c);

// Only A-Z change.
void lowercase_in_place(std::string& text);
char ascii_lower(char c);
char ascii_upper(char c);
bool is_blank(char c);        // space or tab
bool is_white_space(char c);  // space, tab, LF, VT, FF, CR
// Removes the white space at the front of `text`.
void skip_white_space(std::string_view& text);
// `text` without the white space at its front and at its end.
std::string_view trimmed(std::string_view text);
bool is_letter(char c);       // ASCII letters only
bool is_digit(char c);
// Case-insensitive ASCII comparison of two whole texts.
bool equals_ignoring_case(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, ignoring ASCII case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// 0 when the whole text matches the pattern ('*' any run, '?' one
// character; case-sensitive, no escape), non-zero otherwise.
int wildcard_match(std::string_view text, std::string_view pattern);
// True when the text holds '*' or '?'.
bool has_wildcards(std::string_view text);

// The standard text-to-integer conversion: leading white space, an optional
// sign, digits up to the first non-digit; 0 when there is no digit.
long long text_to_integer(std::string_view text);
// Takes white space, then an optional sign and the digits after it, from the
// front of `text` and gives their value as text_to_integer does. False, with
// only the white space taken, when no digit follows.
bool take_integer(std::string_view& text, long long& value);

}  // namespace quillsrv

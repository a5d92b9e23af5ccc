// Percent, shell and HTML escaping of texts, in place where the text grows
// or shrinks by rule.
#pragma once

#include <string>
#include <string_view>

namespace quillsrv {

// Every "%" and the two characters after it become the byte hex_pair_value
// gives; a "+" stays. A decoded byte 0 ends the text. A "%" with fewer than
// two characters after it is kept as it is.
void percent_decode_in_place(std::string& text);
// The byte of two hex digits, by the lenient formula ('zz' gives 'S').
unsigned char hex_pair_value(char first, char second);
// A backslash before each of the 20 shell-special characters.
void shell_escape_in_place(std::string& text);
// "%", space, "?", "+" and "&" become "%xx" (lower-case hex), and so do
// the bytes percent_encode_unsafe_in_place encodes.
void percent_encode_in_place(std::string& text);
// As above, and ":" as well (for a bare file name used as a link).
void percent_encode_name_in_place(std::string& text);
// Control bytes (below 0x20 and 0x7f), "#" and every byte from 0x80
// become "%xx": what no URL the server writes may carry raw.
void percent_encode_unsafe_in_place(std::string& text);
// Control bytes (below 0x20 and 0x7f) become "%xx", so that a value can
// never break a header line.
void encode_control_characters(std::string& text);
// "<", ">", "&" and '"' as HTML entities.
std::string html_escape(std::string_view text);

}  // namespace quillsrv

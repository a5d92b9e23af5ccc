// Word, line and wildcard routines on byte strings. Nothing here allocates
// beyond the strings it returns, keeps state, or reports errors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// Each byte lower-cased, one lookup: every process lower-cases the
// extensions of its types file.
struct LowerCase {
    char of[256] = {};
    constexpr LowerCase() {
        for (int c = 0; c < 256; ++c) of[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
};
inline constexpr LowerCase lower_case;
inline char ascii_lower(char c) { return lower_case.of[static_cast<unsigned char>(c)]; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }                     // space or tab
inline bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // space, tab, LF, VT, FF, CR
// Removes the white space at the front of `text`.
void skip_white_space(std::string_view& text);
// `text` without the white space at its front and at its end.
std::string_view trimmed(std::string_view text);
inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }  // ASCII only
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True when `text` begins with `prefix`, ignoring ASCII case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
// Case-insensitive ASCII comparison of two whole texts. Inline: keyword
// tables are searched with it, and most rows differ in length.
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

// How many of the eight bytes at `p` come before the first one that is a
// space or below it (where all white space lies): 8 when none is. The
// configuration readers scan their words eight bytes at a time with it.
inline std::size_t bytes_above_space(const char* p) {
    if constexpr (std::endian::native != std::endian::little) {
        std::size_t count = 0;
        while (count < 8 && static_cast<unsigned char>(p[count]) > ' ') ++count;
        return count;
    }
    std::uint64_t eight;
    std::memcpy(&eight, p, sizeof eight);
    constexpr std::uint64_t ones = 0x0101010101010101u, high_bits = 0x8080808080808080u;
    // The high bit of each byte below 0x21 (those at and above 0x80 keep it
    // clear), exact up to the first one: no borrow reaches it.
    std::uint64_t low_bytes = (eight - 0x21 * ones) & ~eight & high_bits;
    return static_cast<std::size_t>(std::countr_zero(low_bytes)) / 8;
}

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

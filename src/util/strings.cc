// Word, line and wildcard routines on byte strings.
#include "util/strings.h"

#include <limits>

namespace quillsrv {

std::string_view take_word(std::string_view& line, char stop) {
    std::size_t end = line.find(stop);
    if (end == std::string_view::npos) {
        std::string_view word = line;
        line = line.substr(line.size());
        return word;
    }
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end + 1);
    return word;
}

std::string take_word(std::string& line, char stop) {
    std::size_t end = line.find(stop);
    if (end == std::string::npos) {
        std::string word;
        word.swap(line);
        return word;
    }
    std::string word = line.substr(0, end);
    line.erase(0, end + 1);
    return word;
}

namespace {
// White space, found with one table lookup a byte: every process cuts all
// of its configuration lines into words.
struct WordEnds {
    bool at[256] = {};
    constexpr WordEnds() {
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) at[c] = true;
    }
};
constexpr WordEnds word_ends;
}  // namespace

std::string_view take_config_word(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && is_white_space(line[start])) ++start;
    std::size_t end = start;
    // A white-space character right after a backslash is part of the word.
    for (; end < line.size(); ++end) {
        if (!word_ends.at[static_cast<unsigned char>(line[end])]) continue;
        if (end > 0 && line[end - 1] == '\\') continue;
        break;
    }
    std::string_view word = line.substr(start, end - start);
    while (end < line.size() && is_white_space(line[end])) ++end;
    line.remove_prefix(end);
    return word;
}

int first_index_of(std::string_view text, char c) {
    std::size_t at = text.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int last_index_of(std::string_view text, char c) {
    std::size_t at = text.rfind(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void lowercase_in_place(std::string& text) {
    for (char& c : text) c = ascii_lower(c);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void skip_white_space(std::string_view& text) {
    while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
}
std::string_view trimmed(std::string_view text) {
    skip_white_space(text);
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    return text;
}
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

namespace {

// 0 match, 1 no match, -1 no match from this start nor from any later one
// (the text ran out before the pattern did), which ends the search of the
// enclosing "*" at once.
int match_from(std::string_view text, std::string_view pattern) {
    std::size_t t = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p, ++t) {
        if (t == text.size() && pattern[p] != '*') return -1;
        if (pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return 0;
            for (std::size_t s = t; s < text.size(); ++s) {
                int result = match_from(text.substr(s), pattern.substr(p));
                if (result != 1) return result;
            }
            return -1;
        }
        if (pattern[p] != '?' && pattern[p] != text[t]) return 1;
    }
    return t == text.size() ? 0 : 1;
}

}  // namespace

int wildcard_match(std::string_view text, std::string_view pattern) { return match_from(text, pattern); }

bool has_wildcards(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

long long text_to_integer(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_white_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number so that the most negative value fits;
    // values beyond the range stay at its end.
    constexpr long long lowest = std::numeric_limits<long long>::min();
    long long value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        int digit = text[i] - '0';
        value = value < (lowest + digit) / 10 ? lowest : value * 10 - digit;
    }
    if (negative) return value;
    return value == lowest ? std::numeric_limits<long long>::max() : -value;
}

bool take_integer(std::string_view& text, long long& value) {
    skip_white_space(text);
    const std::size_t sign = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    std::size_t end = sign;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == sign) return false;
    value = text_to_integer(text.substr(0, end));
    text.remove_prefix(end);
    return true;
}

}  // namespace quillsrv

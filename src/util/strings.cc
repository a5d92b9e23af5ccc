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

std::string_view take_config_word(std::string_view& line) {
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end && is_white_space(*p)) ++p;
    const char* const word = p;
    while (p < end) {
        // Past the bytes that cannot end the word, eight at a time where
        // eight are left.
        if (end - p >= 8) {
            std::size_t plain = bytes_above_space(p);
            p += plain;
            if (plain == 8) continue;
        } else if (static_cast<unsigned char>(*p) > ' ') {
            ++p;
            continue;
        }
        // A white-space character right after a backslash is part of the
        // word. (The word's first byte is none, so the byte before a
        // white-space character here is always one of the word.)
        if (!is_white_space(*p) || p[-1] == '\\') {
            ++p;
            continue;
        }
        break;
    }
    std::string_view taken(word, static_cast<std::size_t>(p - word));
    while (p < end && is_white_space(*p)) ++p;
    line = std::string_view(p, static_cast<std::size_t>(end - p));
    return taken;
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


void skip_white_space(std::string_view& text) {
    while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
}
std::string_view trimmed(std::string_view text) {
    skip_white_space(text);
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    // Keywords are mostly written as their tables write them: equal bytes
    // need no case folding.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (text[i] != prefix[i] && ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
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

bool has_wildcards(std::string_view text) {
    // Two library scans: the texts are paths, a few dozen bytes long.
    return text.find('*') != std::string_view::npos || text.find('?') != std::string_view::npos;
}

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

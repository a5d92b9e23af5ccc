// Tests of the word, character and wildcard routines.
#include "util/strings.h"

#include <gtest/gtest.h>

namespace quillsrv {
namespace {

// Runs the routines over tables of literal inputs and compares results with expected values,
// printing the input when a row fails. The routines that take something off the front of a text
// change their argument, so those tests work on a fresh copy per row and check both what was
// returned and what is left. No state passes from one test to another, so rows and tests can be
// added in any order.
TEST(TakeWord, SplitsAtFirstStop) {
    struct Case {
        std::string_view line, word, rest;
    } const cases[] = {
        {"a:b:c", "a", "b:c"}, {"abc", "abc", ""}, {":x", "", "x"}, {"a::b", "a", ":b"}, {"", "", ""}, {"a:", "a", ""},
    };
    for (const Case& c : cases) {
        std::string_view view = c.line;
        EXPECT_EQ(take_word(view, ':'), c.word) << c.line;
        EXPECT_EQ(view, c.rest) << c.line;

        // The string form is separate code that erases from its own buffer, so it runs over the
        // same rows as the view form. For "a::b" both find the stop at index 1 and drop two
        // characters, leaving ":b".
        std::string text(c.line);
        EXPECT_EQ(take_word(text, ':'), c.word) << c.line;
        EXPECT_EQ(text, c.rest) << c.line;
    }
}

// Only the first row has eight or more bytes left where its word starts, so it alone goes through
// bytes_above_space(), which gives 7 for "AddType" and stops at the space. The shorter rows are
// scanned byte by byte. In the last row \x04 lies below the space but is not white space, so the
// word runs on past it.
TEST(TakeConfigWord, SkipsWhiteSpaceAroundTheWord) {
    struct Case {
        std::string_view line, word, rest;
    } const cases[] = {
        {"  AddType   text/html  .html", "AddType", "text/html  .html"},
        {"a\\ b c", "a\\ b", "c"},
        {"\t\r\nword", "word", ""},
        {"one", "one", ""},
        {"   ", "", ""},
        {"a\\\tb\\", "a\\\tb\\", ""},
        {"\\ x", "\\ x", ""},
        {"a\vb\fc", "a", "b\fc"},          // VT and FF part words too
        {"\xE4\xF6\x04 z", "\xE4\xF6\x04", "z"},  // bytes past ASCII and controls are word bytes
    };
    for (const Case& c : cases) {
        std::string_view line = c.line;
        EXPECT_EQ(take_config_word(line), c.word) << c.line;
        EXPECT_EQ(line, c.rest) << c.line;
    }
}

TEST(IndexOf, FindsFirstAndLast) {
    EXPECT_EQ(first_index_of("abcabc", 'b'), 1);
    EXPECT_EQ(last_index_of("abcabc", 'b'), 4);
    EXPECT_EQ(first_index_of("abc", 'x'), -1);
    EXPECT_EQ(last_index_of("", 'x'), -1);
    // The terminator is never found.
    EXPECT_EQ(first_index_of("abc", '\0'), -1);
    // The view made from the literal has length 3, so the zero byte behind it is outside the
    // search.
    EXPECT_EQ(last_index_of("abc", '\0'), -1);
}

TEST(CharacterClasses, AreAsciiOnly) {
    // The last two bytes are negative where char is signed. ascii_lower() converts to unsigned
    // char before it indexes its table, so \xC4 reads entry 196 and comes back unchanged.
    std::string text = "MiXeD-Case_\xC4\xE4";
    lowercase_in_place(text);
    EXPECT_EQ(text, "mixed-case_\xC4\xE4");
    EXPECT_EQ(ascii_upper('q'), 'Q');
    EXPECT_EQ(ascii_upper('\xE4'), '\xE4');

    // A failure prints the character's number, since these characters would be invisible in the
    // output.
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_white_space(c)) << int(c);
    EXPECT_TRUE(is_blank(' '));
    EXPECT_TRUE(is_blank('\t'));
    EXPECT_FALSE(is_blank('\n'));
    // \x85 and \xA0 count as spaces in Latin-1, but not here, whatever the locale.
    for (char c : {'\0', 'a', '\x85', '\xA0'}) EXPECT_FALSE(is_white_space(c)) << int(c);
    EXPECT_TRUE(is_letter('z'));
    EXPECT_FALSE(is_letter('\xE4'));
    EXPECT_FALSE(is_letter('1'));
    EXPECT_TRUE(is_digit('7'));
    EXPECT_FALSE(is_digit('a'));
}

TEST(EqualsIgnoringCase, ComparesAsciiCase) {
    EXPECT_TRUE(equals_ignoring_case("Content-Type", "content-TYPE"));
    // The shorter text is a prefix of the longer one, so the difference in length alone decides
    // this.
    EXPECT_FALSE(equals_ignoring_case("Content-Type", "Content-Typ"));
    EXPECT_TRUE(starts_with_ignoring_case("Basic abc", "basic "));
    // A prefix longer than the text is refused before any byte is compared, which keeps the loop
    // inside the text.
    EXPECT_FALSE(starts_with_ignoring_case("Bas", "basic"));
}

// "abcbcd" against "a*bcd" shows the search behind a star: the rest "bcd" is tried at "bcbcd" and
// fails at the third character, fails at "cbcd", and matches at the final "bcd". In "a" against
// "a*b" the text is used up at the star while a "b" is still wanted, so there is no match.
TEST(WildcardMatch, MatchesStarAndQuestionMark) {
    struct Case {
        std::string_view text, pattern;
        bool matches;
    } const cases[] = {
        {"index.html", "*.html", true},
        {"a.html", "*.htm", false},
        {"abc", "a?c", true},
        {"ab", "a?c", false},
        {"", "*", true},
        {"", "", true},
        {"x", "", false},
        {"Index", "index", false},
        {"abc", "***", true},
        {"a/b/c.gif", "a*c.gif", true},
        {"abcbcd", "a*bcd", true},
        {"abcbce", "a*bcd", false},
        {"ab", "a**b", true},
        {"a", "a*b", false},
        {"README", "READ?E*", true},
        {"x.y", "*.*", true},
        {"xy", "*.*", false},
    };
    // Only zero means a match; a mismatch may come back as 1 or -1, so the result is compared with
    // 0 and not with a particular failure value.
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.text, c.pattern) == 0, c.matches) << c.text << " ~ " << c.pattern;
}

TEST(HasWildcards, FindsStarOrQuestionMark) {
    EXPECT_TRUE(has_wildcards("*.gif"));
    EXPECT_TRUE(has_wildcards("a?"));
    EXPECT_FALSE(has_wildcards("/docs/a.gif"));
}

TEST(TextToInteger, ReadsLikeTheStandardConversion) {
    // The lowest value is written as a subtraction because 9223372036854775808 does not fit a long
    // long, and a minus sign before it would apply too late. The rows with twenty nines overflow
    // and stay at the end of the range that their sign selects.
    struct Case {
        std::string_view text;
        long long value;
    } const cases[] = {
        {"80", 80},
        {"  \t42abc", 42},
        {"-17", -17},
        {"+5", 5},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"9223372036854775807", 9223372036854775807LL},
        {"99999999999999999999", 9223372036854775807LL},
        {"-9223372036854775808", -9223372036854775807LL - 1},
        {"-99999999999999999999", -9223372036854775807LL - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(text_to_integer(c.text), c.value) << c.text;
}

// On failure the white space is gone but a sign stays: "  - 5" leaves "- 5", because the digits
// have to follow the sign directly. The "+0" row yields the same value as a failure, so only the
// returned flag tells them apart.
TEST(TakeInteger, TakesSignedDigitsAfterWhiteSpace) {
    struct Case {
        std::string_view text;
        bool taken;
        long long value;
        std::string_view rest;
    } const cases[] = {
        {" 113 , 6191", true, 113, " , 6191"},
        {"\t-7:", true, -7, ":"},
        {"+0", true, 0, ""},
        {"99999999999999999999x", true, 9223372036854775807LL, "x"},
        {"  - 5", false, 0, "- 5"},
        {"  +", false, 0, "+"},
        {" x1", false, 0, "x1"},
        {"   ", false, 0, ""},
    };
    for (const Case& c : cases) {
        std::string_view text = c.text;
        // Starts at 0 because a failed call leaves it untouched, and the failing rows expect 0.
        long long value = 0;
        EXPECT_EQ(take_integer(text, value), c.taken) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(Trimmed, DropsWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view text, result;
    } const cases[] = {
        {"  text/html; charset=UTF-8 \t", "text/html; charset=UTF-8"}, {"a b", "a b"}, {" \r\n", ""}, {"", ""},
    };
    // For " \r\n" the pass over the front already empties the view, so the pass over the end has
    // nothing to look at. White space inside the text stays.
    for (const Case& c : cases) EXPECT_EQ(trimmed(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace quillsrv

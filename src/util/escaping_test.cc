// Tests of percent, shell and HTML escaping.
#include "util/escaping.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillsrv {
namespace {

// One table row: the input, and the text an in-place routine must turn it into.
struct Case {
    std::string in, out;
};

void expect_in_place(const std::function<void(std::string&)>& transform, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The transform works on a copy, so c.in is still intact for the failure message.
        std::string text = c.in;
        transform(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

// In "%%41" the first "%" takes "%4" as its pair: 16 * -11 + 4 = -172, whose low byte is 84, "T";
// the "1" then stays.
TEST(PercentDecodeInPlace, DecodesEveryPercentPair) {
    expect_in_place(percent_decode_in_place, {
        {"a%20b%2Fc", "a b/c"},
        {"%41%62", "Ab"},
        {"a+b", "a+b"},
        {"%zz", "S"},
        {"%2e%2E/x", "../x"},
        {"a%00b", "a"},     // a decoded byte 0 ends the text
        {"50%", "50%"},     // too short to decode: kept
        {"5%4", "5%4"},
        {"%", "%"},
        {"%%41", "T1"},     // "%4" by the lenient formula
        {"", ""},
    });
}

// No digit is rejected: "z" counts as 35, so "zz" is 595 with low byte 83, "S", and "G0" is 256
// with low byte 0.
TEST(HexPairValue, UsesTheLenientFormula) {
    struct Pair {
        char first, second;
        unsigned char value;
    } const pairs[] = {
        {'0', '0', 0x00}, {'f', 'F', 0xFF}, {'4', '1', 0x41}, {'z', 'z', 'S'}, {'G', '0', 0x00}, {'\x80', '0', 0x00},
    };
    for (const Pair& p : pairs) EXPECT_EQ(hex_pair_value(p.first, p.second), p.value) << p.first << p.second;
}

// The fourth row runs through the whole special set; "!", "#" and white space get no backslash.
TEST(ShellEscapeInPlace, QuotesTheSpecialCharacters) {
    expect_in_place(shell_escape_in_place, {
        {"ls *.c; rm x", "ls \\*.c\\; rm x"},
        {"a\\b", "a\\\\b"},
        {"plain text!#\t\n", "plain text!#\t\n"},
        {"&;`'\"|*?~<>^()[]{}$\\",
         "\\&\\;\\`\\'\\\"\\|\\*\\?\\~\\<\\>\\^\\(\\)\\[\\]\\{\\}\\$\\\\"},
        {"", ""},
    });
}

// "%" is in the set, so encoding twice changes the text again: "50%" gives "50%25", then
// "50%2525".
TEST(PercentEncodeInPlace, EncodesTheUrlSet) {
    expect_in_place(percent_encode_in_place, {
        {"a b?c", "a%20b%3fc"},
        {"50%", "50%25"},
        {"x:80/a b/", "x:80/a%20b/"},
        {"a&b+c", "a%26b%2bc"},
        {"", ""},
        // A fragment mark, control bytes and bytes from 0x80 never stay raw.
        {"d#x/", "d%23x/"},
        {"caf\xc3\xa9\t\x7f", "caf%c3%a9%09%7f"},
    });
}

TEST(PercentEncodeNameInPlace, EncodesTheColonToo) {
    expect_in_place(percent_encode_name_in_place, {
        {"a:b c", "a%3ab%20c"},
        {"a&b+c", "a%26b%2bc"},
        {"%?", "%25%3f"},
        {"hash#1.txt", "hash%231.txt"},
        {"\xe2\x82\xac:#", "%e2%82%ac%3a%23"},
    });
}

// "%41" stays as it is, so text that is already encoded is not encoded again.
TEST(PercentEncodeUnsafeInPlace, EncodesOnlyWhatNoUrlMayCarry) {
    expect_in_place(percent_encode_unsafe_in_place, {
        {"a b?c&d+e%41:f", "a b?c&d+e%41:f"},
        {"a#b\r\n\xc3\xa9", "a%23b%0d%0a%c3%a9"},
        {"", ""},
    });
}

// Byte 0x80 stays raw here, unlike in the URL encoders. The explicit length 3 keeps the zero byte,
// at which a plain literal would end.
TEST(EncodeControlCharacters, KeepsHeaderLinesWhole) {
    expect_in_place(encode_control_characters, {
        {"a\r\nSet-Cookie: x", "a%0d%0aSet-Cookie: x"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x1f\x7f\x80 ok", "%1f%7f\x80 ok"},
        {"plain", "plain"},
    });
}

// The input is read once, so the "&" of an added entity is not escaped again.
TEST(HtmlEscape, ReplacesMarkupCharacters) {
    EXPECT_EQ(html_escape("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
    EXPECT_EQ(html_escape("it's"), "it's");
}

}  // namespace
}  // namespace quillsrv

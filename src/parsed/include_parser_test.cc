#include "parsed/include_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "request/request_state.h"
#include "util/test_support.h"

namespace quillsrv {
namespace {

// The bytes left in the input after a call.
std::string rest_of(InputFile& in) {
    std::string rest;
    for (int c = read_byte(in); c != -1; c = read_byte(in)) rest.push_back(static_cast<char>(c));
    return rest;
}

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        request = RequestState{};
        request.bytes_sent = 0;
    }
    // Opens a file holding `text` as the scanner's input.
    void open_text(std::string_view text) {
        in = InputFile{};
        const std::string path = files.write("input.html", text);
        ASSERT_TRUE(open_input(in, path));
    }
    TempDirectory files;
    InputFile in;
};

TEST_F(ScannerTest, CopyUntilMarker) {
    struct Case {
        std::string_view input, marker, output;
        int result;
        std::string_view rest;
    } const cases[] = {
        {"plain text\n", "<!--#", "plain text\n", 1, ""},
        {"", "<!--#", "", 1, ""},
        {"ab<!--#echo var", "<!--#", "ab", 0, "echo var"},
        // The second '<' breaks the match the first began and starts none.
        {"x<<!--#echo -->", "<!--#", "x<<!--#echo -->", 1, ""},
        // A partial match at the end of the input is lost.
        {"text<!--", "<!--#", "text", 1, ""},
        {"a<!-b<!c", "<!--#", "a<!-b<!c", 1, ""},
        {"<!--#", "<!--#", "", 0, ""},
        {"x --->y-->z", "-->", "x --->y", 0, "z"},
        {"\xff<\xfe<!--#i", "<!--#", "\xff<\xfe", 0, "i"},
    };
    for (const Case& c : cases) {
        SetUp();
        open_text(c.input);
        StreamCapture capture;
        EXPECT_EQ(copy_until_marker(in, c.marker, &capture.stream), c.result) << c.input;
        EXPECT_EQ(capture.text(), c.output) << c.input;
        EXPECT_EQ(request.bytes_sent, static_cast<long long>(c.output.size())) << c.input;
        EXPECT_EQ(rest_of(in), c.rest) << c.input;
        if (c.result == 1) {
            EXPECT_EQ(in.fd, -1) << c.input;
        }
        close_input(in);
    }
}

TEST_F(ScannerTest, CopyUntilMarkerWithoutOutputSkips) {
    open_text("skipped text -->after");
    EXPECT_EQ(copy_until_marker(in, directive_end, nullptr), 0);
    EXPECT_EQ(rest_of(in), "after");
    EXPECT_EQ(request.bytes_sent, 0);
}

TEST_F(ScannerTest, ReadDirectiveName) {
    const std::string long_name(300, 'n');
    struct Case {
        std::string input;
        int result;
        std::string name, rest;
    } const cases[] = {
        {"echo var=", 0, "echo", "var="},
        {" \t\r\n\v\fecho\tvar", 0, "echo", "var"},
        // "-->" glued to the name belongs to it.
        {"echo-->\nrest", 0, "echo-->", "rest"},
        {"echo-->", 1, "echo-->", ""},
        {"   ", 1, "", ""},
        {"", 1, "", ""},
        // Bytes above 127 are not white space.
        {"a\xa0" "b c", 0, "a\xa0" "b", "c"},
        {long_name + " x", 0, long_name.substr(0, directive_name_limit), "x"},
    };
    for (const Case& c : cases) {
        open_text(c.input);
        std::string name;
        EXPECT_EQ(read_directive_name(in, name), c.result) << c.input;
        if (c.result == 0) {
            EXPECT_EQ(name, c.name) << c.input;
        }
        EXPECT_EQ(rest_of(in), c.rest) << c.input;
        close_input(in);
    }
}

TEST_F(ScannerTest, ReadDirectiveParam) {
    // A parameter of exactly 255 characters: "v", "=", the value and the
    // closing quote.
    const std::string fits(252, 'a');
    const std::string too_long(253, 'a');
    struct Case {
        std::string input;
        int result;
        std::string name, value, rest;
    } const cases[] = {
        {" var=\"DATE_LOCAL\" -->", 0, "var", "DATE_LOCAL", " -->"},
        {"virtual=\"/a.html\"-->x", 0, "virtual", "/a.html", "-->x"},
        {" \n -->rest", 0, "done", "", "rest"},
        {"-->", 0, "done", "", ""},
        // Dashes that do not end the directive are dropped.
        {"-x=\"1\"", 0, "x", "1", ""},
        {"--x=\"1\"", 0, "x", "1", ""},
        {"-- x=\"1\"", 0, " x", "1", ""},
        {"--->=\"v\"", 0, "->", "v", ""},
        // A name runs up to "=" whatever it holds.
        {"a b\tc=\"v\"", 0, "a b\tc", "v", ""},
        {"v\\=a=\"b\"", 0, "v=a", "b", ""},
        {"var=\"a\\\"b\" -->", 0, "var", "a\"b", " -->"},
        {"var=\"a\\\\b\"", 0, "var", "a\\b", ""},
        {"var=\"\"", 0, "var", "", ""},
        {"done=\"x\" -->", 0, "done", "x", " -->"},
        {"v=\"" + fits + "\"", 0, "v", fits, ""},
        {"v=\"" + too_long + "\"", 1, "", "", ""},
        // Blanks around "=": the name ends in a blank and no quote follows.
        {"var = \"x\" -->", 1, "", "", ""},
        {"var=x", 1, "", "", ""},
        {"var=\"abc", 1, "", "", ""},
        {"var=\"ab\\", 1, "", "", ""},
        {"var", 1, "", "", ""},
        {"v\\", 1, "", "", ""},
        {"  ", 1, "", "", ""},
        {"-", 1, "", "", ""},
        {"--", 1, "", "", ""},
    };
    for (const Case& c : cases) {
        open_text(c.input);
        std::string name, value;
        const int result = read_directive_param(in, name, value);
        EXPECT_EQ(result, c.result) << c.input;
        if (result == 0 && c.result == 0) {
            EXPECT_EQ(name, c.name) << c.input;
            EXPECT_EQ(value, c.value) << c.input;
            EXPECT_EQ(rest_of(in), c.rest) << c.input;
        }
        close_input(in);
    }
}

// A name that fills the limit with its "=" leaves no room for the quote.
TEST_F(ScannerTest, LongNameLeavesNoRoomForTheValue) {
    open_text(std::string(254, 'n') + "=\"\" -->");
    std::string name, value;
    EXPECT_EQ(read_directive_param(in, name, value), 1);
    EXPECT_NE(in.fd, -1);
    close_input(in);
}

}  // namespace
}  // namespace quillsrv

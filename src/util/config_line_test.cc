// Tests of the buffered input reader and the configuration-line reader.
#include "util/config_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/platform.h"

namespace quillsrv {
namespace {

// An input whose bytes come from a pipe holding `text` and then its end.
InputFile input_of(std::string_view text) {
    int fds[2];
    EXPECT_TRUE(make_pipe(fds, 65536));
    EXPECT_EQ(write_handle(fds[1], text.data(), text.size()), static_cast<long>(text.size()));
    close_handle(fds[1]);
    InputFile in;
    attach_input(in, fds[0]);
    return in;
}

struct Line {
    std::string text;
    bool ended;
};

// Every call's line and result until the reader reports the end.
std::vector<Line> read_all(std::string_view text, std::size_t size) {
    InputFile in = input_of(text);
    std::vector<Line> lines;
    for (int guard = 0; guard < 100; ++guard) {
        std::string line = "left over";
        bool ended = read_config_line(line, size, in);
        lines.push_back({ended ? "" : line, ended});
        if (ended) break;
    }
    close_input(in);
    return lines;
}

TEST(ReadConfigLine, ReadsLinesUntilTheEnd) {
    struct Case {
        std::string_view input;
        std::size_t size;
        std::vector<std::string> lines;  // the processed lines, before the end
    } const cases[] = {
        {"  Port\t\t 80  \r\n", 256, {"Port 80"}},
        {"a\nb\n", 256, {"a", "b"}},
        {"x", 256, {}},                       // a last line without LF is never processed
        {"", 256, {}},                        // an empty file ends at once
        {"a\nx", 256, {"a"}},
        {"\n\n", 256, {"", ""}},
        {"abcdefghij\n", 8, {"abcdefg", "ij"}},  // the 'h' is lost at the cut
        {"abcdefg  xyz\n", 8, {"abcdefg", "yz"}},
        {"abcdef  xyz\n", 8, {"abcdef", "yz"}},
        {"one\x04two\n", 256, {"one", "two"}},
        {"a\r\r\n", 256, {"a\r"}},              // a second CR is a character
        {"a\rb\n", 256, {"ab"}},
        {"  \t  \n", 256, {""}},
        {"a\r  b\n", 256, {"a  b"}},            // the byte after a CR is stored as it is
    };
    for (const Case& c : cases) {
        std::vector<Line> lines = read_all(c.input, c.size);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ended) << c.input;
        std::vector<std::string> processed;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) processed.push_back(lines[i].text);
        EXPECT_EQ(processed, c.lines) << c.input;
    }
}

TEST(ReadConfigLine, LongLinesStayWithinTheSize) {
    std::string input(1000, 'x');
    input += '\n';
    std::vector<Line> lines = read_all(input, 256);
    ASSERT_EQ(lines.size(), 5u);  // 255 + 255 + 255 + 232, a byte lost at each cut
    EXPECT_EQ(lines[0].text.size(), 255u);
    EXPECT_EQ(lines[3].text.size(), 1000u - 3 * 256);
}

TEST(ReadConfigLine, LinesAcrossBlocks) {
    // Folded lines of up to 15 characters and cut lines, so that block
    // boundaries fall into words, blank runs and line ends.
    std::string input;
    std::vector<std::string> expected;
    for (std::size_t i = 0; input.size() < 3 * input_block_size; ++i) {
        std::string word(i % 11, static_cast<char>('a' + i % 26));
        input += " \t" + word + "  \t" + std::to_string(i) + " \r\n";
        expected.push_back(word.empty() ? std::to_string(i) : word + " " + std::to_string(i));
        input += std::string(30, 'x') + "\n";  // cut at 15: 'x' lost, then 14 more
        expected.push_back(std::string(15, 'x'));
        expected.push_back(std::string(14, 'x'));
    }
    InputFile in = input_of(input);
    std::string line;
    std::size_t count = 0;
    while (!read_config_line(line, 16, in)) {
        ASSERT_LT(count, expected.size());
        ASSERT_EQ(line, expected[count]) << "line " << count;
        ++count;
    }
    EXPECT_EQ(count, expected.size());
    close_input(in);
}

TEST(InputFile, ReadsBytesAcrossBlocks) {
    std::string text;
    for (std::size_t i = 0; i < 2 * input_block_size + 1000; ++i) text += static_cast<char>(i % 251);
    InputFile in = input_of(text);
    std::string read;
    for (int c; (c = read_byte(in)) >= 0;) read += static_cast<char>(c);
    EXPECT_EQ(read, text);
    EXPECT_TRUE(in.ended);
    EXPECT_EQ(read_byte(in), -1);
    close_input(in);
    EXPECT_EQ(in.fd, -1);
}

TEST(InputFile, MissingFileCannotBeOpened) {
    InputFile in;
    EXPECT_FALSE(open_input(in, "/nonexistent-quillsrv-test/none.cnf"));
    EXPECT_TRUE(last_error_is_missing());
}

}  // namespace
}  // namespace quillsrv

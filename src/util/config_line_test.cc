// Tests of the buffered input reader and the configuration-line reader.
#include "util/config_line.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "server/platform.h"
#include "util/strings.h"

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
    for (int guard = 0; guard < 1000; ++guard) {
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
        {"a\r\tb\n", 256, {"a\tb"}},
        {"\r a\n", 256, {" a"}},
        {"a\r\x04" "b\n", 256, {"a", "b"}},         // but not a line end
        {"a \r\n", 256, {"a"}},
        {"a\t\tb \t\n\tc\n", 256, {"a b", "c"}},
        {"\x04\x04\n", 256, {"", "", ""}},
        {"a\x04", 256, {"a"}},                  // the byte 4 ends a line, not the file
        {"a\v\fb \x01\n", 256, {"a\v\fb \x01"}},
        {"a\\ b\n", 256, {"a\\ b"}},
        {"abcdefg\n", 8, {"abcdefg"}},           // a line of exactly the room
        {"abcdefg \n", 8, {"abcdefg"}},
        {"abcdefg\r\n", 8, {"abcdefg"}},
        {"  abcdefg\n", 8, {"abcdefg"}},         // leading blanks take no room
        {"a   b   c\n", 8, {"a b c"}},          // nor do folded ones
        {"abcdefgh\n", 8, {"abcdefg", ""}},      // the 'h' is lost, the LF ends an empty line
        {"abcdefgh", 8, {"abcdefg"}},
        {"abc\n", 1, {"", "", "", ""}},
        {"# comment\nPort 80\n# last", 256, {"# comment", "Port 80"}},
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

TEST(ReadConfigLine, LinesOfTheFullSize) {
    // 255 characters fit; from 256 on the line is cut, the character at the
    // cut is lost and the rest comes back as a line of its own.
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    } const cases[] = {
        {std::string(255, 'x') + "\n", {std::string(255, 'x')}},
        {std::string(255, 'x') + "\r\n", {std::string(255, 'x')}},
        {"\t " + std::string(255, 'x') + "  \n", {std::string(255, 'x')}},
        {std::string(256, 'x') + "\n", {std::string(255, 'x'), ""}},
        {std::string(257, 'x') + "\n", {std::string(255, 'x'), "x"}},
        {std::string(255, 'x') + "ab\n", {std::string(255, 'x'), "b"}},
        {std::string(255, 'x') + "  ab\n", {std::string(255, 'x'), "b"}},
        // A comment longer than the room: its rest is a line of its own, here
        // one that a reader acts on.
        {"#" + std::string(253, '-') + " xPort 80\n", {"#" + std::string(253, '-'), "Port 80"}},
        {"# a" + std::string(300, ' ') + "b\n", {"# a b"}},
    };
    for (const Case& c : cases) {
        std::vector<Line> lines = read_all(c.input, 256);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ended);
        std::vector<std::string> processed;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) processed.push_back(lines[i].text);
        EXPECT_EQ(processed, c.lines) << c.input;
    }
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

TEST(ReadConfigLine, LineAtTheBlockBoundary) {
    // A line that starts at each place around the end of the first block:
    // its LF last in the block, its CR last and its LF first in the next,
    // its last character last in the block, ...
    for (std::size_t shift = 0; shift < 24; ++shift) {
        const std::size_t at = input_block_size - 16 + shift;
        std::string input;
        std::vector<std::string> expected;
        while (input.size() + 200 < at) {
            input += std::string(99, 'f') + "\n";
            expected.push_back(std::string(99, 'f'));
        }
        const std::string last_filler(at - input.size() - 1, 'g');
        input += last_filler + "\n";
        expected.push_back(last_filler);
        input += " key \t value \r\nnext\n";
        expected.push_back("key value");
        expected.push_back("next");
        ASSERT_EQ(input.find("key"), at + 1);

        std::vector<Line> lines = read_all(input, 256);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ended);
        std::vector<std::string> processed;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) processed.push_back(lines[i].text);
        EXPECT_EQ(processed, expected) << shift;
    }
}

// Inputs of lines from a small alphabet that holds every byte the line
// reader treats apart, with blank runs, long lines and long files.
std::string generated_input(std::mt19937& random) {
    static constexpr std::string_view alphabet[] = {
        "a", "b", "Z", "#", "\\", " ", " ", "\t", "\r", "\n", "\x04", "\v", "\f", "\x01", "\xff",
        "        ", "        ", "word", "/path/to/a/file", "text/html"};
    std::uniform_int_distribution<std::size_t> piece(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<int> line_length(0, 40);
    std::uniform_int_distribution<int> file_lines(0, random() % 8 == 0 ? 2000 : 40);
    std::string input;
    for (int l = file_lines(random); l > 0 && input.size() < 60000; --l) {
        for (int n = line_length(random); n > 0; --n) input += alphabet[piece(random)];
        input += random() % 10 == 0 ? "\r\n" : "\n";
    }
    if (random() % 3 == 0) input += alphabet[piece(random)];  // a last line without LF
    return input;
}

TEST(ReadConfigLine, EqualsTheByteByBytePath) {
    std::mt19937 random(20261224);
    for (int round = 0; round < 400; ++round) {
        const std::string input = generated_input(random);
        const std::size_t size = std::array<std::size_t, 5>{256, 256, 16, 9, 1}[round % 5];
        InputFile fast = input_of(input);
        InputFile bytewise = input_of(input);
        std::string fast_line, bytewise_line;
        for (int n = 0;; ++n) {
            const bool fast_ended = read_config_line(fast_line, size, fast);
            const bool bytewise_ended = read_config_line_bytewise(bytewise_line, size, bytewise);
            ASSERT_EQ(fast_ended, bytewise_ended) << "round " << round << " line " << n;
            if (fast_ended) break;
            ASSERT_EQ(fast_line, bytewise_line) << "round " << round << " line " << n;
        }
        close_input(fast);
        close_input(bytewise);
    }
}

TEST(TakeBufferedLineWords, GivesTheWordsOfTheLineReaderOrLeavesTheLine) {
    std::mt19937 random(1224);
    int taken = 0, left = 0;
    for (int round = 0; round < 400; ++round) {
        const std::string input = generated_input(random);
        const std::size_t size = round % 4 == 3 ? 16 : 256;
        InputFile in = input_of(input);
        InputFile reference = input_of(input);
        std::vector<std::string_view> words;
        std::string line;
        for (int n = 0;; ++n) {
            std::vector<std::string> expected;
            const bool ended = read_config_line(line, size, reference);
            // Comments come without their words.
            if (!ended && !(!line.empty() && line.front() == '#'))
                for (std::string_view rest = line; !rest.empty();) expected.emplace_back(take_config_word(rest));

            if (take_buffered_line_words(words, size, in)) {
                ++taken;
                ASSERT_FALSE(ended) << "round " << round << " line " << n;
                EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), expected)
                    << "round " << round << " line " << n;
                continue;
            }
            // Left to the line reader, which reads the same line.
            ++left;
            ASSERT_TRUE(words.empty());
            std::string same_line;
            ASSERT_EQ(read_config_line(same_line, size, in), ended) << "round " << round << " line " << n;
            if (ended) break;
            ASSERT_EQ(same_line, line) << "round " << round << " line " << n;
        }
        close_input(in);
        close_input(reference);
    }
    // Both ways were taken often.
    EXPECT_GT(taken, 1000);
    EXPECT_GT(left, 1000);
}

TEST(TakeBufferedLineWords, PlainLinesAndTheOthers) {
    struct Case {
        std::string_view input;
        std::vector<std::string> words;  // of the first line, when it is taken
        bool taken;
    } const cases[] = {
        {"text/html   html\thtm \n", {"text/html", "html", "htm"}, true},
        {"  # a comment\r\n", {}, true},
        {"#a\\ b\rc\vd\r\n", {}, true},  // nothing in a comment counts
        {"#a\x04" "b\n", {}, false},       // but the byte 4 that ends it
        {"a #b\n", {"a", "#b"}, true},
        {"\n", {}, true},
        {" \t \n", {}, true},
        {"a\\b c\n", {"a\\b", "c"}, true},
        {"a\\\n", {"a\\"}, true},
        {"a\\ b\n", {}, false},   // the blank belongs to the word
        {"a\rb\n", {}, false},
        {"a\r\r\n", {}, false},
        {"a\x04" "b\n", {}, false},
        {"a\vb\n", {}, false},
        {"a b", {}, false},        // no LF: the line reader decides
        {"", {}, false},
    };
    for (const Case& c : cases) {
        InputFile in = input_of(c.input);
        ASSERT_EQ(refill_input(in) < 0, c.input.empty());
        in.position = 0;
        std::vector<std::string_view> words;
        EXPECT_EQ(take_buffered_line_words(words, 256, in), c.taken) << c.input;
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.input;
        close_input(in);
    }
    InputFile in = input_of(std::string(300, 'x') + "\n");
    refill_input(in);
    in.position = 0;
    std::vector<std::string_view> words;
    EXPECT_FALSE(take_buffered_line_words(words, 256, in));  // a line to cut
    EXPECT_TRUE(take_buffered_line_words(words, 302, in));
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

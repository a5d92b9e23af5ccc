// Tests of the runner's pure parts: arguments of an index query, the line
// reader and the header scanner on a real pipe, and the script lookup below
// a ScriptAlias in a temporary directory.
#include "cgi/cgi_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/resource_config.h"
#include "config/server_config.h"
#include "request/request_state.h"
#include "server/platform.h"
#include "util/paths.h"

namespace quillsrv {
namespace {

// A pipe whose read end holds `text` followed by the end of data.
int pipe_holding(std::string_view text) {
    int fds[2];
    EXPECT_TRUE(make_pipe(fds, 0));
    EXPECT_EQ(write_handle(fds[1], text.data(), text.size()), static_cast<long>(text.size()));
    close_handle(fds[1]);
    return fds[0];
}

TEST(CreateArgv, SplitsDecodesAndEscapesTheQuery) {
    struct Case {
        std::string query;
        std::vector<std::string> argv;
    } const cases[] = {
        {"two+words%21", {"prog", "two", "words!"}},
        {"one", {"prog", "one"}},
        {"a++b", {"prog", "a", "", "b"}},
        {"+", {"prog", "", ""}},
        {"x%3By%20z", {"prog", "x\\;y z"}},
        {"%2B+%26", {"prog", "+", "\\&"}},
        {"$(id)", {"prog", "\\$\\(id\\)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(create_argv("prog", c.query), c.argv) << c.query;
}

TEST(ScriptBaseName, TextAfterTheLastSlash) {
    EXPECT_EQ(script_base_name("/srv/cgi-bin/nph-test"), "nph-test");
    EXPECT_EQ(script_base_name("prog"), "prog");
    EXPECT_EQ(script_base_name("/srv/dir/"), "");
}

// What the reader holds of `source` and what is left behind it.
std::string rest_of(ScriptStream& source) {
    std::string rest(source.held());
    char block[4096];
    for (long n; (n = read_handle(source.fd, block, sizeof block)) > 0;) rest.append(block, static_cast<std::size_t>(n));
    return rest;
}

TEST(ReadScriptLine, TakesLinesOneByOne) {
    struct Case {
        std::string input;
        std::size_t size;
        std::vector<std::string> lines;  // complete lines, then the rest at the end of data
        std::string rest;
    } const cases[] = {
        {"a: b\nc\n\n", 255, {"a: b", "c", ""}, ""},
        {"crlf\r\nend\r\n", 255, {"crlf", "end"}, ""},
        {"x\ry\n", 255, {"xy"}, ""},
        {"no end", 255, {}, "no end"},
        // At most size - 1 bytes: the next byte is dropped, the rest is the next line.
        {"abcdefgh\n", 5, {"abcd", "fgh"}, ""},
        {"abcd\n", 5, {"abcd"}, ""},
    };
    for (const Case& c : cases) {
        ScriptStream source(pipe_holding(c.input));
        std::string line;
        for (const std::string& expected : c.lines) {
            EXPECT_EQ(read_script_line(line, c.size, source, 5), 0) << c.input;
            EXPECT_EQ(line, expected) << c.input;
        }
        EXPECT_EQ(read_script_line(line, c.size, source, 5), 1) << c.input;
        EXPECT_EQ(line, c.rest) << c.input;
        close_handle(source.fd);
    }
}

// Lines that come in pieces, and pieces that hold several lines: each line
// is taken whole, and what follows it stays for the next.
TEST(ReadScriptLine, LinesAcrossAndWithinReads) {
    int fds[2];
    ASSERT_TRUE(make_pipe(fds, 0));
    ScriptStream source(fds[0]);
    std::string line;
    write_handle(fds[1], "Content-", 8);
    ThreadHandle writer;
    start_thread([](void* fd) {
        sleep_ms(100);
        write_handle(*static_cast<int*>(fd), "type: a\r\nX: b\n\nbody", 19);
        close_handle(*static_cast<int*>(fd));
    }, &fds[1], writer);
    EXPECT_EQ(read_script_line(line, 255, source, 5), 0);
    EXPECT_EQ(line, "Content-type: a");
    EXPECT_EQ(source.held(), "X: b\n\nbody");
    EXPECT_EQ(read_script_line(line, 255, source, 5), 0);
    EXPECT_EQ(line, "X: b");
    EXPECT_EQ(read_script_line(line, 255, source, 5), 0);
    EXPECT_EQ(line, "");
    join_thread(writer);
    EXPECT_EQ(rest_of(source), "body");
    close_handle(fds[0]);
}

TEST(ReadScriptLine, LongLineKeeps254Bytes) {
    std::string input = std::string(254, 'a') + "bc\n";
    ScriptStream source(pipe_holding(input));
    std::string line;
    EXPECT_EQ(read_script_line(line, 255, source, 5), 0);
    EXPECT_EQ(line, std::string(254, 'a'));
    EXPECT_EQ(read_script_line(line, 255, source, 5), 0);
    EXPECT_EQ(line, "c");
    close_handle(source.fd);
}

// The header block of the script output on `fd`.
ScriptHeader scan_pipe(int fd, ResponseStream& sink) {
    ScriptStream source(fd);
    return scan_script_header(source, sink);
}

class ScanScriptHeader : public ::testing::Test {
protected:
    void SetUp() override {
        request = RequestState{};
        server_settings = ServerSettings{};
        server_settings.timeout = 5;
    }
    ResponseStream sink;  // no descriptor: an error page goes nowhere
};

TEST_F(ScanScriptHeader, EachKindOfLine) {
    request.content_type = "application/x-www-form-urlencoded";
    const std::string cookie = "Set-Cookie: session=" + std::string(300, 'c') + "; Path=/; HttpOnly";
    int fd = pipe_holding(
        "content-TYPE:   text/plain; charset=x \n"
        "Status: 404 Not Found\r\n"
        "X-Extra: one\n" +
        cookie + "\n"
        "\n"
        "body stays\n");
    ScriptStream source(fd);
    EXPECT_EQ(scan_script_header(source, sink), ScriptHeader::document);
    EXPECT_EQ(request.content_type, "text/plain; charset=x");
    EXPECT_EQ(request.status, 404);
    EXPECT_EQ(request.status_line, "404 Not Found");
    EXPECT_EQ(request.extra_headers, "X-Extra: one\r\n" + cookie + "\r\n");
    EXPECT_EQ(request.location, "");
    // Everything after the empty line is left for the body.
    EXPECT_EQ(rest_of(source), "body stays\n");
    close_handle(fd);
}

TEST_F(ScanScriptHeader, BareStatusCodeGetsItsReasonText) {
    struct Case {
        std::string value, status_line;
    } const cases[] = {
        {"404", "404 Not Found"}, {" 303 ", "303 See Other"}, {"500", "500 Internal Server Error"},
        {"299", "299 "}, {"201 Made", "201 Made"},
    };
    for (const Case& c : cases) {
        request = RequestState{};
        int fd = pipe_holding("Status:" + c.value + "\n\n");
        EXPECT_EQ(scan_pipe(fd, sink), ScriptHeader::document) << c.value;
        EXPECT_EQ(request.status_line, c.status_line) << c.value;
        close_handle(fd);
    }
}

TEST_F(ScanScriptHeader, NeverKeepsTheRequestsContentType) {
    request.content_type = "application/x-www-form-urlencoded";
    int fd = pipe_holding("X-Only: one\n\n");
    EXPECT_EQ(scan_pipe(fd, sink), ScriptHeader::document);
    EXPECT_EQ(request.content_type, "");
    close_handle(fd);
}

TEST_F(ScanScriptHeader, LocationKinds) {
    struct Case {
        std::string header;
        std::string location;
        ScriptHeader kind;
    } const cases[] = {
        {"Location: http://elsewhere/ trailing\n\n", "http://elsewhere/", ScriptHeader::redirect},
        {"LOCATION:/doc.html?x=1\n\n", "/doc.html?x=1", ScriptHeader::document},
        {"Content-type: text/html\n\n", "", ScriptHeader::document},
        // Any other line makes a complete URL a redirect with a document.
        {"Status: 303 See Other\nLocation: http://h/x\nSet-Cookie: a=1\n\n", "http://h/x",
         ScriptHeader::redirect_with_document},
        {"Location: http://h/x\nContent-type: text/html\n\n", "http://h/x", ScriptHeader::redirect_with_document},
        {"Set-Cookie: a=1\nLocation: /local\n\n", "/local", ScriptHeader::document},
    };
    for (const Case& c : cases) {
        request = RequestState{};
        int fd = pipe_holding(c.header);
        EXPECT_EQ(scan_pipe(fd, sink), c.kind) << c.header;
        EXPECT_EQ(request.location, c.location) << c.header;
        close_handle(fd);
    }
}

// Lines up to max_header_line_length are taken whole; a longer line, or a
// line without a colon (output without a header block), is malformed.
TEST_F(ScanScriptHeader, MalformedLinesEndTheRequest) {
    const std::string longest = "X-Long: " + std::string(max_header_line_length - 8, 'v');
    {
        int fd = pipe_holding(longest + "\n\n");
        EXPECT_EQ(scan_pipe(fd, sink), ScriptHeader::document);
        EXPECT_EQ(request.extra_headers, longest + "\r\n");
        close_handle(fd);
    }
    for (const std::string& block : {longest + "v\n\n", std::string("<html>hello</html>\n\n"),
                                     std::string("Content-type: text/plain\nno colon\n\n")}) {
        EXPECT_EXIT(
            {
                ScriptStream source(pipe_holding(block));
                scan_script_header(source, sink);
            },
            ::testing::ExitedWithCode(1), "")
            << block.substr(0, 40);
    }
}

TEST_F(ScanScriptHeader, ABlockWithoutItsEmptyLineEndsTheRequest) {
    EXPECT_EXIT(
        {
            ScriptStream source(pipe_holding("Content-type: text/plain\n"));
            scan_script_header(source, sink);
        },
        ::testing::ExitedWithCode(1), "");
}

// A header block of exactly `size` bytes, its empty line included, made of
// lines short enough to be read whole.
std::string header_block_of(std::size_t size) {
    std::string block;
    while (size - block.size() > 204) block += "X-Line: " + std::string(191, 'x') + "\n";
    block += "X:" + std::string(size - block.size() - 4, 'y') + "\n\n";
    return block;
}

// A header block that never ends, however fast its lines come, is broken
// off: its extra lines would otherwise grow without bound.
TEST_F(ScanScriptHeader, HeaderBlockHasABoundedSize) {
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("quillsrv-header-" + std::to_string(current_process_id()))).string();
    struct Case {
        std::size_t size;
        bool accepted;
    } const cases[] = {{max_script_header_bytes, true}, {max_script_header_bytes + 1, false}};
    for (const Case& c : cases) {
        const std::string block = header_block_of(c.size) + "body\n";
        ASSERT_EQ(block.size(), c.size + 5);
        int fd = open_for_writing(file);
        ASSERT_EQ(write_handle(fd, block.data(), block.size()), static_cast<long>(block.size()));
        close_handle(fd);
        fd = open_for_reading(file);
        ScriptStream source(fd);
        if (c.accepted) {
            request = RequestState{};
            EXPECT_EQ(scan_script_header(source, sink), ScriptHeader::document) << c.size;
            EXPECT_EQ(rest_of(source), "body\n") << c.size;
        } else {
            EXPECT_EXIT(scan_script_header(source, sink), ::testing::ExitedWithCode(1), "") << c.size;
        }
        close_handle(fd);
    }
    std::filesystem::remove(file);
}

class SplitScriptPath : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("quillsrv-split-" + std::to_string(current_process_id()));
        std::filesystem::create_directories(root / "cgi-bin" / "sub");
        for (const char* name : {"cgi-bin/prog", "cgi-bin/sub/deep", "top"}) {
            int fd = open_for_writing((root / name).string());
            close_handle(fd);
        }
        alias_table = AliasTable{};
        // The alias's real name "<root>/cgi-bin/" ends below the directory.
        alias_table.alias_depth = count_slashes(root.string() + "/cgi-bin/");
        resource_settings = ResourceSettings{};
        resource_settings.document_root = root.string() + "/docs";
        request = RequestState{};
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    ResponseStream sink;
};

TEST_F(SplitScriptPath, ScriptAndPathInformation) {
    const std::string base = root.string();
    struct Case {
        std::string path, script, path_info;
    } const cases[] = {
        {"/cgi-bin/prog", "/cgi-bin/prog", ""},
        {"/cgi-bin/prog/a/b", "/cgi-bin/prog", "/a/b"},
        {"/cgi-bin/sub/deep/x", "/cgi-bin/sub/deep", "/x"},
        // Prefixes above the alias's depth are tried last, longest first.
        {"/top/x/y", "/top", "/x/y"},
    };
    for (const Case& c : cases) {
        std::string path = base + c.path;
        std::string path_info = "stale";
        FileStatus status;
        split_script_path(path, path_info, sink, status);
        EXPECT_EQ(path, base + c.script) << c.path;
        EXPECT_EQ(path_info, c.path_info) << c.path;
        EXPECT_TRUE(status.is_regular) << c.path;
    }
}

TEST_F(SplitScriptPath, NoScriptGivesTheNotFoundPage) {
    std::string path = root.string() + "/cgi-bin/sub/missing";
    std::string path_info;
    FileStatus status;
    EXPECT_EXIT(split_script_path(path, path_info, sink, status), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quillsrv

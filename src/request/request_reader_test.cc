#include "request/request_reader.h"

#include <gtest/gtest.h>

#include "request/request_headers.h"
#include "request/request_state.h"
#include "server/platform.h"

namespace quillsrv {
namespace {

using namespace std::string_view_literals;

// A socket pair whose far end has sent `input` and closed.
struct FedSocket {
    int fds[2] = {-1, -1};
    explicit FedSocket(std::string_view input) {
        socket_pair(fds);
        write_handle(fds[1], input.data(), input.size());
        close_handle(fds[1]);
    }
    ~FedSocket() { close_handle(fds[0]); }
};

TEST(ReadSocketLine, LineEndsLimitsAndTails) {
    struct Case {
        std::string_view input;
        std::size_t size;
        std::vector<std::string> lines;  // successive lines read (result 0)
        std::string last;                // what the failing read leaves
    } const cases[] = {
        {"GET / HTTP/1.0\r\nHost: x\n", 100, {"GET / HTTP/1.0", "Host: x"}, ""},
        {"a\rb\n", 100, {"ab"}, ""},
        {"a\r\r\n", 100, {"a\r"}, ""},
        // Cut at size - 1; the tail up to the line feed is thrown away.
        {"abcdefghij\nnext\n", 8, {"abcdefg", "next"}, ""},
        {"abcdefg\nxy\n", 8, {"abcdefg", "xy"}, ""},
        {"partial", 100, {}, "partial"},
        // A line is text up to its first NUL; the rest of it is consumed.
        {"ab\0cd\nnext\n"sv, 100, {"ab", "next"}, ""},
        {"\0GET / HTTP/1.0\n"sv, 100, {""}, ""},
        {"x\0y"sv, 100, {}, "x"},
    };
    for (const Case& c : cases) {
        FedSocket in(c.input);
        std::string line;
        for (const std::string& expected : c.lines) {
            ASSERT_EQ(read_socket_line(line, c.size, in.fds[0], 5), 0) << c.input;
            EXPECT_EQ(line, expected) << c.input;
        }
        EXPECT_EQ(read_socket_line(line, c.size, in.fds[0], 5), 1) << c.input;
        EXPECT_EQ(line, c.last) << c.input;
    }
}

TEST(ReadSocketLine, WaitsUnderAnyTimeOut) {
    // A time-out whose milliseconds do not fit an int still bounds nothing
    // too early and never overflows.
    int fds[2];
    ASSERT_TRUE(socket_pair(fds));
    ThreadHandle writer;
    start_thread([](void* fd) {
        sleep_ms(100);
        write_handle(*static_cast<int*>(fd), "late\n", 5);
    }, &fds[1], writer);
    std::string line;
    EXPECT_EQ(read_socket_line(line, 100, fds[0], 3000000), 0);
    EXPECT_EQ(line, "late");
    join_thread(writer);
    close_handle(fds[0]);
    close_handle(fds[1]);
}

TEST(ReadSocketLine, TailThatNeverEndsIsNotReadForEver) {
    // A tail just within the limit is dropped; one past it ends the read.
    for (std::size_t tail : {line_tail_limit - 1, line_tail_limit + 10}) {
        std::string input = "abcdefg" + std::string(tail, 'x') + "\nnext\n";
        FedSocket in(input);
        std::string line;
        int result = read_socket_line(line, 8, in.fds[0], 5);
        EXPECT_EQ(line, "abcdefg") << tail;
        if (tail < line_tail_limit) {
            EXPECT_EQ(result, 0) << tail;
            EXPECT_EQ(read_socket_line(line, 8, in.fds[0], 5), 0);
            EXPECT_EQ(line, "next");
        } else {
            EXPECT_EQ(result, line_without_end) << tail;
        }
    }
}

TEST(ReadSocketLine, LeavesTheBodyOnTheSocket) {
    FedSocket in("POST / HTTP/1.0\n\nbody bytes");
    std::string line;
    ASSERT_EQ(read_socket_line(line, 100, in.fds[0], 5), 0);
    ASSERT_EQ(read_socket_line(line, 100, in.fds[0], 5), 0);
    EXPECT_EQ(line, "");
    char rest[32];
    long n = socket_receive(in.fds[0], rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? n : 0), "body bytes");
}

TEST(ReadSocketLine, HeadLinesTakenTogetherLeaveTheBody) {
    // The header lines of a head and its end, read with a head buffer: what
    // follows the empty line stays on the socket.
    struct Case {
        std::string_view input;
        std::vector<std::string> lines;  // up to and with the empty line
    } const cases[] = {
        {"A: 1\r\nB: 2\r\n\r\nbody\n\nmore", {"A: 1", "B: 2", ""}},
        {"A: 1\n\nbody", {"A: 1", ""}},
        {"\r\nbody", {""}},
        {"A: 1\r\r\n\nbody", {"A: 1\r", ""}},
        {"\rX\n\r\nbody", {"X", ""}},
        // A line that begins with a NUL reads as empty and ends the head too.
        {"A: 1\r\n\0junk\r\nbody\nx: y\n\n"sv, {"A: 1", ""}},
        {"A: 1\n\r\0\nbody\n\n"sv, {"A: 1", ""}},
    };
    for (const Case& c : cases) {
        FedSocket in(c.input);
        LineBuffer head;
        std::string line;
        for (const std::string& expected : c.lines) {
            ASSERT_EQ(read_socket_line(line, 100, in.fds[0], 5, &head), 0) << c.input;
            EXPECT_EQ(line, expected) << c.input;
        }
        EXPECT_EQ(head.next, head.count) << c.input;
        char rest[32];
        long n = socket_receive(in.fds[0], rest, sizeof rest);
        std::string_view body = c.input.substr(c.input.find("body"));
        EXPECT_EQ(std::string(rest, n > 0 ? n : 0), body) << c.input;
    }
}

TEST(ReadSocketLine, RequestLineTakesTheHeadOnlyWhenHeadersFollow) {
    // The request line read with a head buffer, then the header lines with
    // it: what is left on the socket after the last line; `at_once` when the
    // request line's read took everything but that.
    const std::string cut_line = "GET /" + std::string(8186, 'a');
    const std::string nul_line = std::string(1, '\0') + std::string(5000, 'j');
    struct Case {
        std::string input;
        std::vector<std::string> lines;
        std::string left;
        bool at_once;
        std::size_t size = 8192;
    } const cases[] = {
        {"GET / HTTP/1.0\r\nA: 1\r\n\r\nbody\n\nmore", {"GET / HTTP/1.0", "A: 1", ""}, "body\n\nmore", true},
        {"GET  /x\nA: 1\n\nbody", {"GET  /x", "A: 1", ""}, "body", true},
        {"GET / HTTP/1.0\n\n", {"GET / HTTP/1.0", ""}, "", true},
        // A simple request: nothing after its line is taken.
        {"GET /\nA: 1\n\nbody", {"GET /"}, "A: 1\n\nbody", true},
        {"GET / \r\nA: 1\n\n", {"GET / "}, "A: 1\n\n", true},
        {"\nGET / HTTP/1.0\n\n", {""}, "GET / HTTP/1.0\n\n", true},
        // What reads as a simple request only once a NUL or the cut has
        // changed the line.
        {std::string("GET / \0HTTP/1.0\nA: 1\n\n"sv), {"GET / "}, "A: 1\n\n", true},
        {"GET /abcdefgh HTTP/1.0\nA: 1\n\n", {"GET /ab"}, "A: 1\n\n", true, 8},
        {cut_line + " x HTTP/1.0\nA: 1\n\n", {cut_line}, "A: 1\n\n", false},
        // A line such characters change is taken alone.
        {std::string("GET / HTTP/1.0\0x\nA: 1\n\nbody"sv), {"GET / HTTP/1.0", "A: 1", ""}, "body", false},
        {"GET /\r HTTP/1.0\nA: 1\n\nbody", {"GET / HTTP/1.0", "A: 1", ""}, "body", false},
        // A line begun in an earlier read is judged only once read whole:
        // this one reads as empty and ends the head.
        {"GET / HTTP/1.0\nA: 1\n" + nul_line + "\nbody\n\n", {"GET / HTTP/1.0", "A: 1", ""}, "body\n\n", false},
    };
    for (const Case& c : cases) {
        FedSocket in(c.input);
        LineBuffer head;
        head.request_line = true;
        std::string line;
        for (std::size_t k = 0; k < c.lines.size(); ++k) {
            ASSERT_EQ(read_socket_line(line, c.size, in.fds[0], 5, &head), 0) << c.input;
            EXPECT_EQ(line, c.lines[k]) << c.input;
            if (k == 0 && c.at_once) {
                EXPECT_EQ(head.count, c.input.size() - c.left.size()) << c.input;
            }
        }
        EXPECT_EQ(head.next, head.count) << c.input;
        std::string rest(c.left.size() + 1, '\0');
        long n = socket_receive(in.fds[0], rest.data(), rest.size());
        EXPECT_EQ(rest.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), c.left) << c.input;
    }
}

TEST(GetMimeHeaders, RecordsAndMergesHeaders) {
    request = RequestState{};
    FedSocket in(
        "content-TYPE: text/plain\r\n"
        "Content-length: 12\r\n"
        "Authorization:   Basic abc\r\n"
        "If-modified-since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "User-Agent: test/1\r\n"
        "Accept: a\r\n"
        "no colon here\r\n"
        "Host: h:8080\r\n"
        "ACCEPT: b\r\n"
        "Proxy: http://evil.test/\r\n"
        "Proxy=: http://evil.test/\r\n"
        "X-Forwarded-For: 10.0.0.1\r\n"
        "X_Forwarded_For: 6.6.6.6\r\n"
        "x_forwarded-for: 6.6.6.7\r\n"
        "\r\n");
    LineBuffer head;
    get_mime_headers(in.fds[0], head, standard_error);
    EXPECT_EQ(request.content_type, "text/plain");
    EXPECT_EQ(request.content_length, 12);
    EXPECT_EQ(request.auth_line, "Basic abc");
    EXPECT_EQ(request.if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
    std::vector<std::string> expected = {"HTTP_IF_MODIFIED_SINCE=Sun, 06 Nov 1994 08:49:37 GMT",
                                         "HTTP_USER_AGENT=test/1", "HTTP_ACCEPT=a, b", "HTTP_HOST=h:8080",
                                         "HTTP_X_FORWARDED_FOR=10.0.0.1"};
    EXPECT_EQ(request.header_env, expected);
}

TEST(GetMimeHeaders, ContentLengthIsASignedNumber) {
    struct Case {
        std::string_view value;
        long long length;  // -1: left unchanged
    } const cases[] = {
        {"12", 12}, {"+12", 12}, {"-3", -3}, {"12abc", 12}, {"many", -1}, {"", -1}, {"+", -1}, {"+-5", -1},
    };
    for (const Case& c : cases) {
        request = RequestState{};
        std::string input = "Content-length: " + std::string(c.value) + "\n\n";
        FedSocket in(input);
        LineBuffer head;
        get_mime_headers(in.fds[0], head, standard_error);
        EXPECT_EQ(request.content_length, c.length) << c.value;
    }
}

TEST(ContinueExpected, OnlyHttp11RequestsThatAskForIt) {
    struct Case {
        std::string_view protocol, headers;
        bool expected;
    } const cases[] = {
        {"HTTP/1.1", "Expect: 100-continue\n", true},
        {"HTTP/1.1", "expect:   100-CONTINUE  \n", true},
        {"HTTP/2.0", "Expect: 100-continue\n", true},
        {"HTTP/1.10", "Expect: 100-continue\n", true},
        {"HTTP/1.0", "Expect: 100-continue\n", false},
        {"HTTP/1.1", "Expect: 100-continue, x\n", false},
        {"HTTP/1.1", "Expect: 200-ok\n", false},
        {"HTTP/1.1", "", false},
        {"http/1.1", "Expect: 100-continue\n", false},
        {"HTTP/1.", "Expect: 100-continue\n", false},
        {"HTTP/11", "Expect: 100-continue\n", false},
        {"HTTP/1.1 x", "Expect: 100-continue\n", false},
    };
    for (const Case& c : cases) {
        request = RequestState{};
        request.protocol = c.protocol;
        std::string input = std::string(c.headers) + "\n";
        FedSocket in(input);
        LineBuffer head;
        get_mime_headers(in.fds[0], head, standard_error);
        EXPECT_EQ(continue_expected(), c.expected) << c.protocol << " " << c.headers;
    }
}

TEST(HeaderToEnvName, MapsDashesAndCase) {
    EXPECT_EQ(header_to_env_name("User-Agent"), "HTTP_USER_AGENT");
    EXPECT_EQ(header_to_env_name("x.y-z"), "HTTP_X.Y_Z");
}

}  // namespace
}  // namespace quillsrv

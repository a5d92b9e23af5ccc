// The relay into the response: files whole and in part, and a script's
// output, spliced into a response pipe or copied into a stream that is no
// pipe.
#include "cgi/relay_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "request/request_state.h"
#include "server/connection.h"
#include "server/platform.h"
#include "util/test_support.h"

namespace quillsrv {
namespace {

// Bytes that show where each one came from.
std::string known_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// A thread that reads a descriptor to its end, or writes a text into it
// and closes it.
struct Mover {
    int fd = -1;
    std::string bytes;
    ThreadHandle thread;

    void read_all() {
        start_thread([](void* m) {
            auto* mover = static_cast<Mover*>(m);
            char block[10000];
            for (long n; (n = read_handle(mover->fd, block, sizeof block)) > 0;) mover->bytes.append(block, n);
        }, this, thread);
    }
    void write_all() {
        start_thread([](void* m) {
            auto* mover = static_cast<Mover*>(m);
            for (std::size_t at = 0; at < mover->bytes.size(); at += 7000) {
                std::string_view piece = std::string_view(mover->bytes).substr(at, 7000);
                write_handle(mover->fd, piece.data(), piece.size());
            }
            close_handle(mover->fd);
        }, this, thread);
    }
};

// What a relay into a response pipe sends, header block first; the stream
// is closed afterwards.
template <typename Relay>
std::string through_pipe(Relay relay) {
    int fds[2];
    EXPECT_TRUE(make_pipe(fds, response_pipe_size));
    Mover reader;
    reader.fd = fds[0];
    reader.read_all();
    ResponseStream out{fds[1], {}, false, true};
    stream_write(out, "head\n");
    relay(out);
    stream_close(out);
    join_thread(reader.thread);
    close_handle(fds[0]);
    return reader.bytes;
}

// Relays `data`, written by a thread into a pipe of `capacity` bytes as a
// program would, into `out`; returns the pipe's capacity afterwards.
long relay_from_pipe(const std::string& data, int capacity, ResponseStream& out) {
    int fds[2];
    EXPECT_TRUE(make_pipe(fds, capacity));
    Mover writer;
    writer.fd = fds[1];
    writer.bytes = data;
    writer.write_all();
    relay_stream(fds[0], out, nullptr);
    join_thread(writer.thread);
    long after = pipe_capacity(fds[0]);
    close_handle(fds[0]);
    return after;
}

template <typename Relay>
std::string through_file(Relay relay) {
    StreamCapture capture;
    stream_write(capture.stream, "head\n");
    relay(capture.stream);
    return capture.text();
}

TEST(RelayStream, FilesAndScriptOutputArriveWholeAndCounted) {
    TempDirectory dir;
    const std::string data = known_bytes(300000);
    const std::string file = dir.write("data.bin", data);
    for (bool into_pipe : {true, false}) {
        for (bool from_file : {true, false}) {
            SCOPED_TRACE(std::string(into_pipe ? "into a pipe" : "into a file") +
                         (from_file ? ", from a file" : ", from a pipe"));
            request = RequestState{};
            request.bytes_sent = 0;
            auto relay = [&](ResponseStream& out) {
                if (from_file) {
                    int fd = open_for_reading(file);
                    relay_stream(fd, out, nullptr);
                    close_handle(fd);
                    return;
                }
                relay_from_pipe(data, 4096, out);
            };
            std::string sent = into_pipe ? through_pipe(relay) : through_file(relay);
            EXPECT_TRUE(sent == "head\n" + data) << sent.size() << " bytes";
            EXPECT_EQ(request.bytes_sent, static_cast<long long>(data.size()));
        }
    }
}

// Only a large answer from a program takes more pipe memory: once 256 KB
// have come through, its pipe is brought to 1 MB and the response pipe to
// 256 KB; a smaller answer, or a file however large, leaves both as they
// were made.
TEST(RelayStream, OnlyALargeAnswerFromAProgramRaisesItsPipes) {
    TempDirectory dir;
    const std::string file = dir.write("data.bin", known_bytes(300000));
    struct Case {
        int size;
        bool from_file;
        long source_capacity;
        long response_capacity;
    };
    for (const Case& c : {Case{200000, false, 65536, 65536}, Case{300000, false, 1048576, 262144},
                          Case{300000, true, -1, 65536}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.from_file ? " from a file" : " from a pipe"));
        request = RequestState{};
        request.bytes_sent = 0;
        const std::string data = known_bytes(static_cast<std::size_t>(c.size));
        long source_after = -1;
        long response_after = 0;
        std::string sent = through_pipe([&](ResponseStream& out) {
            if (c.from_file) {
                int fd = open_for_reading(file);
                relay_stream(fd, out, nullptr);
                close_handle(fd);
            } else {
                source_after = relay_from_pipe(data, 65536, out);
            }
            response_after = pipe_capacity(out.fd);
        });
        EXPECT_TRUE(sent == "head\n" + data) << sent.size() << " bytes";
        EXPECT_EQ(source_after, c.source_capacity);
        EXPECT_EQ(response_after, c.response_capacity);
    }
}

TEST(RelayFilePart, SendsExactlyThePart) {
    TempDirectory dir;
    const std::string data = known_bytes(300000);
    const std::string file = dir.write("data.bin", data);
    struct Case {
        long long offset, length;
        std::size_t expected;  // the file may end before the length
    } const cases[] = {
        {0, 10, 10}, {299990, 10, 10}, {1000, 2 * 65536 + 5, 2 * 65536 + 5}, {299999, 100, 1}, {0, 300000, 300000},
    };
    for (bool into_pipe : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) +
                         (into_pipe ? " into a pipe" : " into a file"));
            request = RequestState{};
            request.bytes_sent = 0;
            auto relay = [&](ResponseStream& out) {
                int fd = open_for_reading(file);
                relay_file_part(fd, c.offset, c.length, out);
                close_handle(fd);
            };
            std::string sent = into_pipe ? through_pipe(relay) : through_file(relay);
            EXPECT_TRUE(sent == "head\n" + data.substr(static_cast<std::size_t>(c.offset), c.expected))
                << sent.size() << " bytes";
            EXPECT_EQ(request.bytes_sent, static_cast<long long>(c.expected));
        }
    }
}

}  // namespace
}  // namespace quillsrv

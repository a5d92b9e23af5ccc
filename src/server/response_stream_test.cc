/*
 * Drives a stream over real pipes, first with a thread draining the far end, then with that end
 * closed.
 */
#include "server/response_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "server/platform.h"

namespace quillsrv {
namespace {

TEST(ResponseStream, LargeAnswerThroughOnePagePipeArrivesInOrder) {
    int fds[2];
    ASSERT_TRUE(make_pipe(fds, 4096));
    std::string sent;
    for (int i = 0; i < 30000; ++i) sent += std::to_string(i) + ",";
    std::string received;
    struct Reader { int fd; std::string* out; } reader{fds[0], &received};
    ThreadHandle thread;
    // The 168890 bytes far exceed the pipe, so the writes would stall without a concurrent reader.
    start_thread([](void* r) {
        auto* reader = static_cast<Reader*>(r);
        char buffer[1000];
        long n;
        while ((n = read_handle(reader->fd, buffer, sizeof buffer)) > 0) reader->out->append(buffer, n);
    }, &reader, thread);
    ResponseStream out{fds[1], {}, false, true};
    // Ten pieces make 7770 buffered bytes; the eleventh would pass 8192 and forces a flush.
    for (std::size_t at = 0; at < sent.size(); at += 777) stream_write(out, std::string_view(sent).substr(at, 777));
    // Closing the write end gives the reader its end of file; joining first would hang.
    stream_close(out);
    join_thread(thread);
    close_handle(fds[0]);
    EXPECT_EQ(received, sent);
}

TEST(ResponseStream, WritesFailQuietlyOnceTheReaderHasGone) {
    ignore_broken_pipe();
    int fds[2];
    ASSERT_TRUE(make_pipe(fds, 4096));
    close_handle(fds[0]);
    ResponseStream out{fds[1], {}, false, true};
    // At 8192 bytes or more the text bypasses the buffer, so this write already fails.
    stream_write(out, std::string(20000, 'x'));
    stream_flush(out);
    EXPECT_TRUE(out.failed);
    stream_write(out, "more");
    EXPECT_TRUE(out.pending.empty());
    stream_close(out);
}

}  // namespace
}  // namespace quillsrv

// Tests of the moves from the response pipe to a client socket that must
// not wait: a socket without room gives its answer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "server/platform.h"

namespace quillsrv {
namespace {

TEST(DrainPipeToSocketNow, FullBlockingSocketAnswersAtOnce) {
    int sockets[2];
    ASSERT_TRUE(socket_pair(sockets));
    // Fill the sending end, then make it blocking again, as a client socket is.
    ASSERT_TRUE(set_nonblocking(sockets[0], true));
    const std::string block(4096, 'x');
    while (socket_send(sockets[0], block.data(), block.size()) > 0) {
    }
    ASSERT_TRUE(set_nonblocking(sockets[0], false));
    int pipe[2];
    ASSERT_TRUE(make_pipe(pipe, 0));
    ASSERT_EQ(write_handle(pipe[1], block.data(), block.size()), static_cast<long>(block.size()));

    auto moved = std::async(std::launch::async, [&] {
        long long bytes = 0;
        int n = drain_pipe_to_socket_now(pipe[0], sockets[0], block.size(), bytes);
        return n == -1 && (last_error_is_would_block() || last_error_is_unsupported());
    });
    const bool answered = moved.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A call that waits is released by the peer's going.
    if (!answered) close_handle(sockets[1]);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(moved.get());
    if (answered) close_handle(sockets[1]);
    close_handle(sockets[0]);
    close_handle(pipe[0]);
    close_handle(pipe[1]);
}

TEST(SendPipeContentsNow, EmptiesThePipeWhileTheSocketHasRoomAndLeavesTheRestOtherwise) {
    int sockets[2];
    ASSERT_TRUE(socket_pair(sockets));
    int pipe[2];
    ASSERT_TRUE(make_pipe(pipe, 65536));
    long long moved = 0;
    // An empty pipe: nothing to do.
    EXPECT_TRUE(send_pipe_contents_now(pipe[0], sockets[0], moved));
    const std::string block(1000, 'x');
    ASSERT_EQ(write_handle(pipe[1], block.data(), block.size()), static_cast<long>(block.size()));
    EXPECT_TRUE(send_pipe_contents_now(pipe[0], sockets[0], moved));
    EXPECT_EQ(moved, 1000);
    EXPECT_EQ(pipe_bytes_waiting(pipe[0]), 0);
    // More than the socket takes, with nobody reading: the rest stays in the
    // pipe and the call returns at once.
    const std::string large(60000, 'y');
    ASSERT_TRUE(set_nonblocking(pipe[1], true));
    for (int round = 0; round < 8; ++round) {
        while (write_handle(pipe[1], large.data(), large.size()) > 0) {
        }
        moved = 0;
        if (!send_pipe_contents_now(pipe[0], sockets[0], moved)) break;
    }
    EXPECT_TRUE(last_error_is_would_block());
    EXPECT_GT(pipe_bytes_waiting(pipe[0]), 0);
    close_handle(sockets[0]);
    close_handle(sockets[1]);
    close_handle(pipe[0]);
    close_handle(pipe[1]);
}

}  // namespace
}  // namespace quillsrv

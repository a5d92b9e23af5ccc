// Tests of the move from the response pipe to a client socket that must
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

}  // namespace
}  // namespace quillsrv

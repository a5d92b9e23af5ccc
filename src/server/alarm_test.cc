#include "server/alarm.h"

#include <gtest/gtest.h>

#include "server/platform.h"

namespace quillsrv {
namespace {

int handler_runs = 0;
void count_run() { ++handler_runs; }

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { make_pipe(fds, 4096); }
    ~Pipe() {
        close_handle(fds[0]);
        close_handle(fds[1]);
    }
};

TEST(WaitWithAlarm, ElapsedAlarmRunsItsHandlerOnce) {
    Pipe pipe;
    handler_runs = 0;
    set_alarm_handler(count_run);
    set_alarm(1);
    EXPECT_FALSE(wait_with_alarm(pipe.fds[0], IoWait::readable));
    EXPECT_EQ(handler_runs, 1);
    EXPECT_FALSE(alarm_armed());
    // The slot was emptied: a later elapsed alarm does nothing, and the
    // wait goes on until the descriptor is ready.
    set_alarm(1);
    std::int64_t started = monotonic_ms();
    ThreadHandle writer;
    start_thread([](void* fd) {
        sleep_ms(1500);
        write_handle(*static_cast<int*>(fd), "x", 1);
    }, &pipe.fds[1], writer);
    EXPECT_TRUE(wait_with_alarm(pipe.fds[0], IoWait::readable));
    join_thread(writer);
    EXPECT_GE(monotonic_ms() - started, 1400);
    EXPECT_EQ(handler_runs, 1);
}

TEST(SetAlarm, ZeroDisarmsAndReArmingMovesTheDeadline) {
    set_alarm(5);
    EXPECT_TRUE(alarm_armed());
    set_alarm(0);
    EXPECT_FALSE(alarm_armed());
    Pipe pipe;
    write_handle(pipe.fds[1], "x", 1);
    handler_runs = 0;
    set_alarm_handler(count_run);
    set_alarm(1);
    // Ready at once: the handler never runs.
    EXPECT_TRUE(wait_with_alarm(pipe.fds[0], IoWait::readable));
    EXPECT_EQ(handler_runs, 0);
    set_alarm(0);
    set_alarm_handler(nullptr);
}

}  // namespace
}  // namespace quillsrv

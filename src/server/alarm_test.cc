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

// The companion's bytes, taken as they come.
Pipe* companion = nullptr;
long companion_bytes = 0;
void take_companion() {
    char buffer[64];
    long n = read_handle(companion->fds[0], buffer, sizeof buffer);
    if (n > 0) companion_bytes += n;
}

TEST(WaitWithAlarm, LooksAfterTheCompanionWhileItWaits) {
    Pipe pipe;
    Pipe side;
    companion = &side;
    companion_bytes = 0;
    set_wait_companion(side.fds[0], take_companion);
    // More than the side pipe holds comes before the awaited byte: the
    // writer only gets there when the wait takes the companion's bytes.
    struct Writer {
        int side;
        int awaited;
    } ends{side.fds[1], pipe.fds[1]};
    ThreadHandle writer;
    start_thread([](void* argument) {
        auto* ends = static_cast<Writer*>(argument);
        char chunk[1024] = {};
        for (int i = 0; i < 64; ++i) write_handle(ends->side, chunk, sizeof chunk);
        write_handle(ends->awaited, "x", 1);
    }, &ends, writer);
    handler_runs = 0;
    set_alarm_handler(count_run);
    set_alarm(20);
    EXPECT_TRUE(wait_with_alarm(pipe.fds[0], IoWait::readable));
    join_thread(writer);
    EXPECT_EQ(handler_runs, 0);
    // What the side pipe held when the awaited byte came is left.
    EXPECT_GE(companion_bytes, 64 * 1024 - 4096);
    while (companion_bytes < 64 * 1024) take_companion();

    // A companion that is always readable does not hold the alarm off.
    set_wait_companion(side.fds[0], [] {});
    write_handle(side.fds[1], "y", 1);
    Pipe idle;
    set_alarm(1);
    EXPECT_FALSE(wait_with_alarm(idle.fds[0], IoWait::readable));
    EXPECT_EQ(handler_runs, 1);

    // A pause takes the companion's bytes too, and lasts its time.
    set_wait_companion(side.fds[0], take_companion);
    std::int64_t started = monotonic_ms();
    pause_serving_companion(300);
    EXPECT_GE(monotonic_ms() - started, 290);
    EXPECT_EQ(companion_bytes, 64 * 1024 + 1);
    set_wait_companion(-1, nullptr);
    set_alarm_handler(nullptr);
}

}  // namespace
}  // namespace quillsrv

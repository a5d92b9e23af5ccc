// The alarm as a deadline: blocking waits of the main flow poll until it,
// and run the installed handler when it passes.
#include "server/alarm.h"

#include "server/connection.h"

namespace quillsrv {

namespace {
AlarmHandler handler_slot = nullptr;
std::int64_t deadline_ms = -1;
int companion_fd = -1;
void (*companion_serve)() = nullptr;

// Runs the handler of an elapsed alarm; true when it ran and returned.
bool alarm_elapsed() {
    deadline_ms = -1;
    AlarmHandler handler = handler_slot;
    handler_slot = nullptr;
    if (handler == nullptr) return false;
    handler();
    return true;
}
}  // namespace

void set_alarm_handler(AlarmHandler handler) { handler_slot = handler; }

void set_alarm(int seconds) {
    deadline_ms = seconds > 0 ? monotonic_ms() + static_cast<std::int64_t>(seconds) * 1000 : -1;
}

bool alarm_armed() { return deadline_ms >= 0; }

bool wait_with_alarm(int fd, IoWait kind) {
    if (!connection.pump_running) {
        if (wait_for(fd, kind, 0) != 0) return true;
        // The answer so far does not stay in the pipe while this flow waits.
        pump_before_waiting();
    }
    for (;;) {
        int wait = -1;
        if (deadline_ms >= 0) {
            std::int64_t left = deadline_ms - monotonic_ms();
            wait = left <= 0 ? 0 : static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
        }
        // A failed wait is left to the read or write that follows to report.
        if (companion_fd < 0) {
            if (wait_for(fd, kind, wait) != 0) return true;
        } else {
            int ready = wait_for_or_readable(fd, kind, companion_fd, wait);
            if (ready < 0 || (ready & 1) != 0) return true;
            if (ready != 0) {
                companion_serve();
                // A companion that is always readable must not hold off the
                // alarm.
                if (deadline_ms < 0 || monotonic_ms() < deadline_ms) continue;
            }
        }
        if (alarm_elapsed()) return false;
    }
}

void set_wait_companion(int fd, void (*serve)()) {
    companion_fd = serve != nullptr ? fd : -1;
    companion_serve = serve;
}

void pause_serving_companion(int ms) {
    // The client has what this flow wrote before the pause.
    pump_before_waiting();
    const std::int64_t until = monotonic_ms() + ms;
    for (;;) {
        std::int64_t left = until - monotonic_ms();
        if (left <= 0) return;
        if (companion_fd < 0) {
            sleep_ms(static_cast<int>(left));
            return;
        }
        int ready = wait_for(companion_fd, IoWait::readable, static_cast<int>(left));
        if (ready == 0) return;
        if (ready < 0) {
            sleep_ms(static_cast<int>(left));
            return;
        }
        companion_serve();
    }
}

}  // namespace quillsrv

// The alarm as a deadline: blocking waits of the main flow poll until it,
// and run the installed handler when it passes.
#include "server/alarm.h"

#include "server/connection.h"

namespace quillsrv {

namespace {
AlarmHandler handler_slot = nullptr;
std::int64_t deadline_ms = -1;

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
        if (wait_for(fd, kind, wait) != 0) return true;
        if (alarm_elapsed()) return false;
    }
}

}  // namespace quillsrv

// The per-process alarm: a deadline that every blocking wait of the main
// flow honours. When it passes, the installed handler runs in that flow.
#pragma once

#include "server/platform.h"

namespace quillsrv {

using AlarmHandler = void (*)();

// Installs the routine to run when the alarm elapses (nullptr: no action).
void set_alarm_handler(AlarmHandler handler);
// Arms the alarm `seconds` from now, replacing an earlier arming; 0 disarms.
void set_alarm(int seconds);
// True while an alarm is armed.
bool alarm_armed();

// Waits until `fd` is ready. When the alarm elapses first its handler runs
// (the slot is emptied before); if the handler returns, false is returned.
// An elapsed alarm without a handler does nothing and the wait goes on.
// Meanwhile the companion, if any, is looked after.
bool wait_with_alarm(int fd, IoWait kind);

// A descriptor that the main flow looks after while it waits: whenever it
// is readable, `serve` runs (and must take what is there). -1 ends it.
void set_wait_companion(int fd, void (*serve)());
// Pauses the main flow for `ms`, looking after the companion meanwhile.
void pause_serving_companion(int ms);

}  // namespace quillsrv

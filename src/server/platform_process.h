// Host services of the script runner beyond platform.h: the waits and
// writes of the request-body feeder, and whether a stopped script's process
// group is still there.
#pragma once

#include <cstddef>

#include "server/platform.h"

namespace quillsrv {

// What ended a feeder's wait.
enum class FeedWait { ready, reader_gone, stop, failed };

// Waits without limit until `fd` is ready for `kind`. Meanwhile watches
// `pipe_write`, the write end of a pipe, for its reader having gone
// (reader_gone), and `stop` for becoming readable or hung up (stop). A
// descriptor of -1 is not watched. An interrupted wait is retried.
FeedWait wait_for_feed(int fd, IoWait kind, int pipe_write, int stop);

// One write to a non-blocking descriptor: the count written, 0 when it
// cannot take a byte now, -1 on failure (the reader has gone: EPIPE, never
// SIGPIPE, which the server ignores).
long write_some(int fd, const void* buffer, std::size_t size);

// True while a process of the group led by `pid` exists. Reaps `pid` itself
// when it has ended, so that a finished script does not count as present.
bool process_group_alive(int pid);

}  // namespace quillsrv

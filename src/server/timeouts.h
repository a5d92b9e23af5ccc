// The two time-out handlers that end a per-connection process.
#pragma once

namespace quillsrv {

// "timed out waiting for <host>", finish the connection, exit 0; no
// transfer-log line.
[[noreturn]] void read_timed_out();
// The client has stopped reading: the send-time-out hook, "quillsrv: send
// timed out for <host>", what is still buffered is dropped, the connection
// finished, the transfer-log line, exit 0.
[[noreturn]] void send_timed_out();
// The producer of the answer (a script or command) has written nothing for
// the time-out while the client was reading: the send-time-out hook (which
// stops it), "quillsrv: send timed out for <host>", what it wrote is sent
// on within one more time-out, the connection finished, the transfer-log
// line, exit 0.
[[noreturn]] void source_timed_out();
// "quillsrv: send timed out for <host>", at most once per process: a
// request cut short by a stall is logged once, also when its client then
// stalls too while what was written drains.
void log_send_timed_out();

}  // namespace quillsrv

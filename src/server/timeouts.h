// The two time-out handlers that end a per-connection process.
#pragma once

namespace quillsrv {

// "timed out waiting for <host>", finish the connection, exit 0; no
// transfer-log line.
[[noreturn]] void read_timed_out();
// The send-time-out hook, "quillsrv: send timed out for <host>", the
// transfer-log line, finish the connection, exit 0.
[[noreturn]] void send_timed_out();

}  // namespace quillsrv

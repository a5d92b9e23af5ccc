// Reading the request line and dispatching the request by method.
#pragma once

#include <string>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// Reads one line from a socket byte by byte into `line` (at most size - 1
// characters; CR dropped, LF not stored). A non-zero time-out bounds each
// wait: when it passes the read time-out ends the process. Returns 0 when a
// line was read, 1 when the input ended or failed (or a zero time-out
// elapsed through the alarm). The tail of a line longer than size - 1 is
// read and discarded up to its line feed. The line ends at its first NUL
// byte: what follows it on the line is consumed but not kept.
int read_socket_line(std::string& line, std::size_t size, int socket, int timeout_seconds);

// Serves the one request of this process; returns only when no error page
// was sent.
void process_request(int socket, ResponseStream& out);

}  // namespace quillsrv

// Reading the request line and dispatching the request by method.
#pragma once

#include <cstdint>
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
//
// `head`, for the lines of one request's head: the lines up to the empty
// line that ends the head may be taken off the socket together, into
// `head`, from which the following calls with it read first. Nothing past
// that line is taken. With `request_line` set, the line read is a request
// line (the read clears it): the lines after it are taken with it only when
// it plainly carries a protocol, for a simple request has no head past its
// line.
struct LineBuffer {
    char bytes[4096];  // filled before use: left uninitialised
    std::size_t count = 0;
    std::size_t next = 0;
    bool request_line = false;
};
int read_socket_line(std::string& line, std::size_t size, int socket, int timeout_seconds,
                     LineBuffer* head = nullptr);
// The result of read_socket_line when the tail of an over-long line runs
// past line_tail_limit bytes without a line feed: the cut line is kept and
// the rest is left unread.
constexpr int line_without_end = 2;
constexpr std::size_t line_tail_limit = 64 * 1024;

// The moment (monotonic_ms) by which the request line and every header line
// must have arrived, or -1 for none. Once it has passed, the line reads end
// the process as a read time-out, whatever the per-line time-out.
void set_request_head_deadline(std::int64_t deadline_ms);

// Serves the one request of this process; returns only when no error page
// was sent.
void process_request(int socket, ResponseStream& out);

}  // namespace quillsrv

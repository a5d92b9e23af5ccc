// The block copy of a file or a script's output into the response.
#pragma once

#include "request/request_state.h"
#include "server/response_stream.h"

namespace quillsrv {

// The relay moves at most this many bytes at a time.
constexpr std::size_t relay_block_size = 8192;

// Copies `source` to the end in blocks of 8192 bytes. Before each block the
// alarm is armed with the time-out: source_timed_out runs when the source
// stalls, send_timed_out when the client does. `hook` becomes the
// send-time-out hook. bytes_sent grows by each block. What a pipe (a
// script) gives is passed on as soon as it is read, so that output written
// bit by bit reaches the client bit by bit.
void relay_stream(int source, ResponseStream& out, SendTimeoutHook hook);

// Reads the next block of `source` into `block` as relay_stream does: the
// wait is bounded by the time-out (source_timed_out with `hook`, which
// ends the process). Returns the bytes read, 0 at the end, -1 on an error.
long read_relay_block(int source, char* block, std::size_t size, SendTimeoutHook hook);

}  // namespace quillsrv

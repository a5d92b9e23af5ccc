// The block copy of a file or a script's output into the response.
#pragma once

#include "request/request_state.h"
#include "server/response_stream.h"

namespace quillsrv {

// A copy through the process moves at most this many bytes at a time.
constexpr std::size_t relay_block_size = 8192;

// Copies `source` (a file, or the read end of a script's output) to its end
// into the response. Before each block the alarm is armed with the
// time-out: source_timed_out runs when the source stalls, send_timed_out
// when the client does. `hook` becomes the send-time-out hook, and is also
// called when the client has gone. bytes_sent grows by each block. A file
// moves by splice (no copy through this process), unless it is small; a
// file's remaining size is announced to the pump. A pipe is relayed as
// relay_program_output does.
void relay_stream(int source, ResponseStream& out, SendTimeoutHook hook);

// As relay_stream, for the read end of a program's output pipe: what the
// program gives is passed on as soon as it arrives, so that output written
// bit by bit reaches the client bit by bit. Short pieces are copied; from
// the first piece that fills a whole block on, the rest moves by splice.
void relay_program_output(int pipe, ResponseStream& out, SendTimeoutHook hook);

// Sends `length` bytes of the regular file open on `fd`, from `offset` on,
// as relay_stream sends a file; stops early should the file end first.
void relay_file_part(int fd, long long offset, long long length, ResponseStream& out);

// Reads the next block of `source` into `block` as relay_stream does: the
// wait is bounded by the time-out (source_timed_out with `hook`, which
// ends the process). Returns the bytes read, 0 at the end, -1 on an error.
long read_relay_block(int source, char* block, std::size_t size, SendTimeoutHook hook);

}  // namespace quillsrv

// The block copy of a file or a script's output into the response.
#pragma once

#include "request/request_state.h"
#include "server/response_stream.h"

namespace quillsrv {

// Copies `source` to the end in blocks of 8192 bytes. Before each block the
// alarm is armed with the time-out and send_timed_out installed; `hook`
// becomes the send-time-out hook. bytes_sent grows by each block.
void relay_stream(int source, ResponseStream& out, SendTimeoutHook hook);

}  // namespace quillsrv

// The read and send time-outs of a per-connection process.
#include "server/timeouts.h"

#include "request/logs.h"
#include "request/request_state.h"
#include "server/connection.h"
#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

void read_timed_out() {
    write_error_log("timed out waiting for " + request.remote_host);
    finish_and_exit(0);
}

void send_timed_out() {
    if (SendTimeoutHook hook = request.send_timeout_hook) {
        request.send_timeout_hook = nullptr;
        hook();
    }
    write_error_log("quillsrv: send timed out for " + request.remote_host);
    hold_access_log(false);
    write_access_log();
    // The client has stopped reading: drop what is still buffered and end
    // the socket, so that neither this flow nor the pump waits any longer.
    response_stream.pending.clear();
    response_stream.failed = true;
    socket_shutdown(connection.client_socket);
    finish_and_exit(0);
}

}  // namespace quillsrv

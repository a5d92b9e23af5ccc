// The read and send time-outs of a per-connection process.
#include "server/timeouts.h"

#include "config/server_config.h"
#include "request/logs.h"
#include "request/request_state.h"
#include "server/connection.h"
#include "server/alarm.h"
#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

void read_timed_out() {
    write_error_log("timed out waiting for " + request.remote_host);
    finish_and_exit(0);
}

void log_send_timed_out() {
    static bool logged = false;
    if (logged) return;
    logged = true;
    write_error_log("quillsrv: send timed out for " + request.remote_host);
}

namespace {

void stop_and_report() {
    if (SendTimeoutHook hook = request.send_timeout_hook) {
        request.send_timeout_hook = nullptr;
        hook();
    }
    log_send_timed_out();
}

// The client has stopped reading: drop what is still buffered and end the
// socket, so that neither this flow nor the pump waits any longer.
void abandon_answer() {
    response_stream.pending.clear();
    response_stream.failed = true;
    socket_shutdown(connection.client_socket);
}

// Finishes the connection, then logs the request with the body bytes that
// left for the client: those handed to the response but never sent are
// taken off the count.
[[noreturn]] void finish_log_and_exit() {
    finish_connection();
    const long long unsent = response_stream.accepted - bytes_sent_to_client();
    if (unsent > 0 && request.bytes_sent > 0)
        request.bytes_sent = request.bytes_sent > unsent ? request.bytes_sent - unsent : 0;
    hold_access_log(false);
    write_access_log();
    end_process(0);
}

}  // namespace

void send_timed_out() {
    stop_and_report();
    abandon_answer();
    finish_log_and_exit();
}

void source_timed_out() {
    stop_and_report();
    // The client has been reading all along: what the producer wrote goes
    // out, unless the client too stops reading for a whole time-out.
    set_alarm_handler(abandon_answer);
    set_alarm(server_settings.timeout);
    stream_flush(response_stream);
    set_alarm(0);
    set_alarm_handler(nullptr);
    finish_log_and_exit();
}

}  // namespace quillsrv

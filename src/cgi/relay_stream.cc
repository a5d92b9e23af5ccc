// The block copy into the response, bounded per block by the send time-out.
#include "cgi/relay_stream.h"

#include "config/server_config.h"
#include "server/alarm.h"
#include "server/platform.h"
#include "server/timeouts.h"

namespace quillsrv {

namespace {

// Moves a file into the response pipe without passing its bytes through
// this process, each block bounded by the send time-out like a copy. False
// when nothing could be moved this way (the source is not a file, or the
// stream is not a pipe): the caller copies instead.
bool splice_into_stream(int source, ResponseStream& out, SendTimeoutHook hook) {
    // A pipe source (a script's output) is copied: its bytes arrive when
    // the script writes them, and the copy waits for them.
    if (!handle_is_regular_file(source)) return false;
    stream_flush(out);  // the header block goes first
    if (out.failed || out.fd < 0) return false;
    bool moved = false;
    for (;;) {
        set_alarm(server_settings.timeout);
        if (!wait_with_alarm(out.fd, IoWait::writable)) break;
        long n = splice_file_to_pipe(source, out.fd, relay_block_size);
        if (n == 0) break;
        if (n < 0) {
            if (last_error_is_would_block()) continue;
            if (!moved) return false;
            // The pump has gone with the client: nothing more can arrive.
            out.failed = true;
            if (hook != nullptr) hook();
            break;
        }
        moved = true;
        out.accepted += n;
        if (request.bytes_sent != -1) request.bytes_sent += n;
    }
    return true;
}
}  // namespace

long read_relay_block(int source, char* block, std::size_t size, SendTimeoutHook hook) {
    request.send_timeout_hook = hook;
    set_alarm_handler(source_timed_out);
    set_alarm(server_settings.timeout);
    long n = wait_with_alarm(source, IoWait::readable) ? read_handle(source, block, size) : -1;
    set_alarm(0);
    set_alarm_handler(nullptr);
    return n;
}

void relay_stream(int source, ResponseStream& out, SendTimeoutHook hook) {
    request.send_timeout_hook = hook;
    set_alarm_handler(send_timed_out);
    if (splice_into_stream(source, out, hook)) {
        set_alarm(0);
        set_alarm_handler(nullptr);
        return;
    }
    char block[relay_block_size];
    for (;;) {
        set_alarm(server_settings.timeout);
        // A stall while waiting for the source is the producer's; one while
        // writing into the response is the client's.
        set_alarm_handler(source_timed_out);
        if (!wait_with_alarm(source, IoWait::readable)) break;
        set_alarm_handler(send_timed_out);
        long n = read_handle(source, block, sizeof block);
        if (n <= 0) break;
        if (request.bytes_sent != -1) request.bytes_sent += n;
        // Written from the block itself, at once: what the source gave so
        // far is not held back for more.
        stream_write_now(out, std::string_view(block, static_cast<std::size_t>(n)));
        if (out.failed) {
            // The client has gone: copying on would feed a dead pipe.
            if (hook != nullptr) hook();
            break;
        }
    }
    stream_flush(out);
    set_alarm(0);
    set_alarm_handler(nullptr);
}

}  // namespace quillsrv

// The block copy into the response, bounded per block by the send time-out.
#include "cgi/relay_stream.h"

#include "config/server_config.h"
#include "server/alarm.h"
#include "server/platform.h"
#include "server/timeouts.h"

namespace quillsrv {

namespace {
constexpr std::size_t relay_block_size = 8192;
}

void relay_stream(int source, ResponseStream& out, SendTimeoutHook hook) {
    request.send_timeout_hook = hook;
    set_alarm_handler(send_timed_out);
    char block[relay_block_size];
    for (;;) {
        set_alarm(server_settings.timeout);
        if (!wait_with_alarm(source, IoWait::readable)) break;
        long n = read_handle(source, block, sizeof block);
        if (n <= 0) break;
        if (request.bytes_sent != -1) request.bytes_sent += n;
        stream_write(out, std::string_view(block, static_cast<std::size_t>(n)));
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

// The response stream: a buffer in front of the response pipe whose writes
// honour the alarm and fail quietly once the pump has gone.
#include "server/response_stream.h"

#include <algorithm>
#include <charconv>

#include "server/alarm.h"
#include "server/platform.h"

namespace quillsrv {

ResponseStream response_stream;
ResponseStream standard_output{1, {}, false, false};
ResponseStream standard_error{2, {}, false, false};

namespace {
constexpr std::size_t stream_buffer_size = 8192;
// A pipe that polls writable has room for at least one page, so a blocking
// write of this size never outlasts the alarm.
constexpr std::size_t write_chunk = 4096;
}  // namespace

namespace {
// Writes all of `bytes`, or marks the stream failed. `direct`: the stream
// may send them to the client itself (send_past_pipe); `more`: more bytes
// follow shortly.
void write_through(ResponseStream& out, std::string_view bytes, bool direct = true, bool more = false) {
    std::size_t done = 0;
    if (direct && out.send_past_pipe != nullptr && !out.failed && !bytes.empty())
        done = out.send_past_pipe(bytes, more);
    while (done < bytes.size() && !out.failed && out.fd >= 0) {
        if (!wait_with_alarm(out.fd, IoWait::writable)) {
            out.failed = true;
            break;
        }
        std::size_t size = std::min(write_chunk, bytes.size() - done);
        long n = write_handle(out.fd, bytes.data() + done, size);
        if (n <= 0) {
            out.failed = true;
            break;
        }
        done += static_cast<std::size_t>(n);
        out.queued += n;
    }
}
}  // namespace

void stream_flush(ResponseStream& out) {
    write_through(out, out.pending);
    out.pending.clear();
}

void stream_flush_ahead(ResponseStream& out) {
    write_through(out, out.pending, true, true);
    out.pending.clear();
}

void stream_queue(ResponseStream& out) {
    write_through(out, out.pending, false);
    out.pending.clear();
}

void stream_write(ResponseStream& out, std::string_view text) {
    out.accepted += static_cast<long long>(text.size());
    if (out.failed) return;
    if (out.pending.size() + text.size() > stream_buffer_size) {
        stream_flush(out);
        if (text.size() >= stream_buffer_size) {
            write_through(out, text);
            return;
        }
    }
    out.pending.append(text);
}

void stream_write(ResponseStream& out, long long number) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, number);
    stream_write(out, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void stream_close(ResponseStream& out) {
    stream_flush(out);
    if (out.closes_fd && out.fd >= 0) {
        close_handle(out.fd);
        out.fd = -1;
    }
}

}  // namespace quillsrv

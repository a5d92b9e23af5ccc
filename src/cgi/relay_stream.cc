// The block copy into the response, bounded per block by the send time-out.
#include "cgi/relay_stream.h"

#include <algorithm>

#include "config/server_config.h"
#include "server/alarm.h"
#include "server/connection.h"
#include "server/platform.h"
#include "server/timeouts.h"

namespace quillsrv {

namespace {
// A splice moves up to the response pipe's capacity at once.
constexpr std::size_t splice_block_size = response_pipe_size;
// Bytes of header block and file that one write into the response pipe
// takes whole.
constexpr std::size_t single_write_size = response_pipe_size;
// A source pipe that has brought this many bytes is a large answer: its
// capacity is raised to grown_source_pipe_size and the response pipe's to
// grown_response_pipe_size, so that its program runs ahead of the client
// by that much and the answer moves in larger steps, with fewer wake-ups
// of the relay and the pump. Smaller answers keep the small pipes, so only
// the large answers of the moment take from the user's share of pipe
// memory (a resize beyond that share is refused, and the pipe stays as it
// was). A file keeps the small response pipe: it moves fastest that way.
constexpr long long large_source_bytes = 4 * static_cast<long long>(splice_block_size);
constexpr int grown_source_pipe_size = 1024 * 1024;

// Moves `source` into the response pipe without passing its bytes through
// this process: up to `length` bytes (-1: to the end of the source). Each
// move is bounded by the time-out like a copied block: a stall of a pipe
// source is the producer's (source_timed_out), a full response pipe the
// client's (send_timed_out). False when nothing could be moved this way
// (the stream is not a pipe, or the source cannot be spliced): the caller
// copies instead. `brought`: the bytes a pipe source gave before, copied,
// which count towards a large answer.
bool splice_into_stream(int source, bool source_is_file, long long length, ResponseStream& out,
                        SendTimeoutHook hook, long long brought = 0) {
    stream_queue(out);  // the header block goes first, in the same pipe
    if (out.fd < 0) return false;
    if (out.failed) {
        // The client has already gone: nothing of the source can reach it.
        if (hook != nullptr) hook();
        return true;
    }
    long long moved = 0;
    bool grown = source_is_file;  // a file has no capacity to raise
    std::size_t block = splice_block_size;
    while (length < 0 || moved < length) {
        set_alarm(server_settings.timeout);
        if (!source_is_file) {
            set_alarm_handler(source_timed_out);
            if (!wait_with_alarm(source, IoWait::readable)) break;
        }
        set_alarm_handler(send_timed_out);
        if (!wait_with_alarm(out.fd, IoWait::writable)) break;
        std::size_t size = block;
        if (length >= 0) size = static_cast<std::size_t>(std::min<long long>(length - moved, block));
        long n = splice_to_pipe(source, out.fd, size);
        if (n == 0) break;
        if (n < 0) {
            if (last_error_is_would_block()) continue;
            if (moved == 0 && last_error_is_unsupported()) return false;
            // The pump has gone with the client: nothing more can arrive.
            out.failed = true;
            if (hook != nullptr) hook();
            break;
        }
        moved += n;
        out.queued += n;
        if (!grown && brought + moved >= large_source_bytes) {
            resize_pipe(source, grown_source_pipe_size);
            if (resize_pipe(out.fd, grown_response_pipe_size)) block = grown_response_pipe_size;
            grown = true;
        }
        out.accepted += n;
        if (request.bytes_sent != -1) request.bytes_sent += n;
    }
    return true;
}

// A file's bytes from its offset on: `length` of them (-1: to its end, of
// which `expected` are known), spliced when they can be, else copied.
void relay_file(int fd, long long length, long long expected, ResponseStream& out) {
    // The pump may let the system fill whole segments until the last byte
    // expected: everything up to it follows at once.
    announce_answer_end(out.accepted + expected);
    // A file that fits beside the buffered header block into one write is
    // copied into the stream's buffer instead: the pump then wakes once and
    // the client gets one segment, not one for the header block and one
    // for the file.
    long long size = length < 0 ? expected : std::min(length, expected);
    bool small = size >= 0 && out.pending.size() + static_cast<std::size_t>(size) <= single_write_size;
    if (!small && splice_into_stream(fd, true, length, out, nullptr)) return;
    char block[relay_block_size];
    for (long long left = length; left != 0;) {
        set_alarm(server_settings.timeout);
        std::size_t size = left < 0 ? sizeof block : static_cast<std::size_t>(std::min<long long>(left, sizeof block));
        long n = read_handle(fd, block, size);
        if (n <= 0) break;
        if (left > 0) left -= n;
        if (request.bytes_sent != -1) request.bytes_sent += n;
        stream_write(out, std::string_view(block, static_cast<std::size_t>(n)));
        if (out.failed) break;
    }
    stream_flush(out);
}

// A script's output as it comes: each piece is passed on as soon as it has
// been read, never held for more. Short pieces are copied, sent straight to
// the client while the pipe holds nothing: a read and a send cost fewer
// calls than splices into the pipe and out of it, and most answers of
// scripts are short. From the first piece that fills a whole block on, the
// rest is spliced.
void relay_pipe(int source, ResponseStream& out, SendTimeoutHook hook) {
    // The header block goes out at once, and in one segment with the first
    // piece of the body when that follows soon.
    if (!out.pending.empty() && wait_for(source, IoWait::readable, 0) == 0) stream_flush_ahead(out);
    char block[relay_block_size];
    bool copy = true;
    long long copied = 0;
    for (;;) {
        set_alarm(server_settings.timeout);
        // A stall while waiting for the source is the producer's; one while
        // writing into the response is the client's.
        set_alarm_handler(source_timed_out);
        if (!wait_with_alarm(source, IoWait::readable)) break;
        set_alarm_handler(send_timed_out);
        long n = read_handle(source, block, sizeof block);
        if (n <= 0) break;
        copied += n;
        if (request.bytes_sent != -1) request.bytes_sent += n;
        // Written at once: what the source gave so far is not held back
        // for more.
        stream_write(out, std::string_view(block, static_cast<std::size_t>(n)));
        stream_flush(out);
        if (out.failed) {
            // The client has gone: copying on would feed a dead pipe.
            if (hook != nullptr) hook();
            break;
        }
        if (copy && static_cast<std::size_t>(n) == sizeof block) {
            copy = false;
            if (splice_into_stream(source, false, -1, out, hook, copied)) return;
        }
    }
    stream_flush(out);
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

namespace {
// Runs `relay` with `hook` as the send-time-out hook and the send time-out's
// handler armed; no alarm is left behind it.
template <typename Relay>
void in_relay_frame(SendTimeoutHook hook, Relay relay) {
    request.send_timeout_hook = hook;
    set_alarm_handler(send_timed_out);
    relay();
    set_alarm(0);
    set_alarm_handler(nullptr);
}
}  // namespace

void relay_stream(int source, ResponseStream& out, SendTimeoutHook hook) {
    in_relay_frame(hook, [&] {
        long long remaining = remaining_file_bytes(source);
        if (remaining >= 0)
            relay_file(source, -1, remaining, out);
        else
            relay_pipe(source, out, hook);
    });
}

void relay_program_output(int pipe, ResponseStream& out, SendTimeoutHook hook) {
    in_relay_frame(hook, [&] { relay_pipe(pipe, out, hook); });
}

void relay_file_part(int fd, long long offset, long long length, ResponseStream& out) {
    in_relay_frame(nullptr, [&] {
        if (seek_handle(fd, offset)) relay_file(fd, length, length, out);
    });
}

}  // namespace quillsrv

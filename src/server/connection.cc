// The response pipe, the pump thread that sends it to the client, and the
// orderly end of a connection.
#include "server/connection.h"

#include <algorithm>
#include <atomic>

#include "config/server_config.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/request_state.h"
#include "server/platform.h"
#include "server/response_stream.h"
#include "server/spares.h"
#include "server/startup.h"
#include "server/timeouts.h"

namespace quillsrv {

Connection connection;

namespace {
ThreadHandle pump_thread;
// Bytes the pump has sent, watched while the connection finishes.
std::atomic<long long> pump_progress{0};
// The offset in the answer up to which more bytes are known to follow.
std::atomic<long long> announced_end{0};
// Time given to a client to finish sending before the socket is closed.
constexpr int linger_ms = 2000;
// The bytes of the pipe that this flow has sent itself, always its first
// ones: while they are all that was put into it and no pump runs, the pipe
// holds nothing, and the stream's bytes may go to the client directly.
long long pipe_sent = 0;
// Cleared when the connection turns out to be no socket.
bool direct_sends = true;

bool pipe_holds_nothing() { return !connection.pump_running && response_stream.queued == pipe_sent; }

// Counts bytes this flow moved from the pipe to the client.
void count_sent_from_pipe(long long moved) {
    pump_progress.fetch_add(moved, std::memory_order_relaxed);
    pipe_sent += moved;
}

// One read from the pipe and its sending, for a client descriptor that
// cannot take spliced bytes. The count sent, 0 at the end of the pipe, -1
// when the client has gone.
long copy_to_client(std::size_t size, bool more) {
    static char buffer[16384];
    long n = read_handle(connection.pipe_read, buffer, std::min(size, sizeof buffer));
    if (n <= 0) return 0;
    long sent = 0;
    while (sent < n) {
        long r = socket_send_more(connection.client_socket, buffer + sent, static_cast<std::size_t>(n - sent), more);
        if (r <= 0) return -1;
        sent += r;
    }
    return n;
}

// Closes the pipe's read end once nothing more is sent from it (a client
// that has gone is shut out too): writes into the pipe fail quietly from
// then on.
void stop_sending(bool client_gone) {
    if (client_gone) socket_shutdown(connection.client_socket);
    close_handle(connection.pipe_read);
    connection.pipe_read = -1;
}

// Moves the pipe to the socket until the pipe ends or the client has gone,
// spliced where the system can (no copy through this process). Each move
// takes what the pipe holds; it lets the system hold a short last segment
// back only while announced bytes are still to come, so that whatever a
// script wrote last leaves at once.
void response_pump(void*) {
    // The main flow may have sent the first part itself.
    long long sent = pump_progress.load(std::memory_order_relaxed);
    bool splicing = true;
    bool client_gone = false;
    for (;;) {
        if (wait_for(connection.pipe_read, IoWait::readable, -1) < 0) break;
        long waiting = pipe_bytes_waiting(connection.pipe_read);
        std::size_t size = waiting > 0 ? std::min<std::size_t>(static_cast<std::size_t>(waiting), grown_response_pipe_size)
                                       : response_pipe_size;
        bool more = sent + static_cast<long long>(size) < announced_end.load(std::memory_order_acquire);
        long n = -1;
        if (splicing) {
            n = splice_pipe_to_socket(connection.pipe_read, connection.client_socket, size, more);
            if (n == -1 && sent == 0 && last_error_is_unsupported()) {
                splicing = false;
                continue;
            }
        } else {
            n = copy_to_client(size, more);
        }
        if (n == 0) break;
        if (n < 0) {
            // The client has gone or stopped reading past the time-out.
            client_gone = true;
            break;
        }
        sent += n;
        pump_progress.fetch_add(n, std::memory_order_relaxed);
    }
    stop_sending(client_gone);
}

// Waits until the pump has sent everything. A script that answers for
// itself may hold the pipe open without writing: once nothing has been sent
// for the time-out, the answer is abandoned (the process is about to end,
// and the pump with it).
void wait_for_pump() {
    constexpr int step_ms = 1000;
    const long long limit_ms = static_cast<long long>(server_settings.timeout) * 1000;
    long long seen = pump_progress.load(std::memory_order_relaxed);
    long long idle_ms = 0;
    while (!join_thread_within(pump_thread, step_ms)) {
        long long now = pump_progress.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            idle_ms = 0;
            continue;
        }
        idle_ms += step_ms;
        if (limit_ms > 0 && idle_ms >= limit_ms) {
            log_send_timed_out();
            socket_shutdown(connection.client_socket);
            return;
        }
    }
}

bool start_pump_thread() {
    if (!start_thread(response_pump, nullptr, pump_thread)) return false;
    connection.pump_running = true;
    return true;
}

// At the end of an answer that never had to wait (no program was started,
// and the pipe never filled): the pipe holds all that is left of it, and the
// socket mostly takes that at once, so the pump thread is not needed. When
// the socket has no room, the pump takes over and waits for it as usual.
void send_rest_of_answer() {
    if (pipe_holds_nothing()) {
        // Everything went straight to the client.
        stop_sending(false);
        return;
    }
    long long moved = 0;
    int result = drain_pipe_to_socket_now(connection.pipe_read, connection.client_socket, response_pipe_size, moved);
    count_sent_from_pipe(moved);
    if (result == -1 && (last_error_is_would_block() || last_error_is_unsupported())) {
        // Without a thread the pump runs in this flow.
        if (!start_pump_thread()) response_pump(nullptr);
        return;
    }
    // The end of the answer, or the client has gone.
    stop_sending(result == -1);
}
}  // namespace

void announce_answer_end(long long end) { announced_end.store(end, std::memory_order_release); }

namespace {
// Sends the start of what the stream writes to the client at once, without
// the pipe: one send in place of a write into the pipe and the move out of
// it, while the pipe holds nothing that would have to go first. What the
// socket cannot take now goes into the pipe, and is sent from there.
std::size_t send_past_pipe(std::string_view bytes, bool more) {
    if (!direct_sends || connection.pipe_read < 0 || !pipe_holds_nothing()) return 0;
    long n = socket_send_now(connection.client_socket, bytes.data(), bytes.size(), more);
    if (n >= 0) {
        pump_progress.fetch_add(n, std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
    }
    if (last_error_is_would_block()) return 0;
    if (last_error_is_not_socket()) {
        direct_sends = false;
        return 0;
    }
    // The client has gone: as when the pump finds it gone, the socket is
    // shut and the pipe closed, and later writes are dropped.
    stop_sending(true);
    response_stream.failed = true;
    return 0;
}

// Only the socket itself, or one of this process's own standard handles
// (the connection under inetd), can be the connection: every other handle
// given to a program is a pipe or file made for it. A socket this process
// accepted itself is in no standard handle.
bool is_connection(int fd) {
    const int socket = connection.client_socket;
    return fd >= 0 && socket >= 0 &&
           (fd == socket || (fd <= 2 && !connection.accepted_here && same_open_file(fd, socket)));
}

// A program that writes into the response pipe itself (an nph- script) has
// the pump from its start, so that the client sees its output as it comes:
// nothing else empties the pipe while this flow waits for the program. So
// has a program given the connection as a standard handle (an old-style
// script reading the body): this flow's own sends make the socket
// non-blocking for a moment, and the program's reads would fail meanwhile.
// The output of other programs passes through this flow, whose waits start
// the pump once bytes of the answer wait in the pipe.
void start_pump_for_program(const ProgramStart& start) {
    const int pipe = connection.pipe_write;
    if ((pipe >= 0 && (start.stdout_fd == pipe || start.stderr_fd == pipe)) || is_connection(start.stdin_fd) ||
        is_connection(start.stdout_fd) || is_connection(start.stderr_fd))
        start_response_pump();
}
}  // namespace

void open_response_channel() {
    int fds[2];
    if (!make_pipe(fds, response_pipe_size))
        send_error_page(500, "quillsrv: unable to open namepipe", standard_error);
    connection.pipe_read = fds[0];
    connection.pipe_write = fds[1];
    response_stream = ResponseStream{fds[1], {}, false, true};
    response_stream.send_past_pipe = send_past_pipe;
    run_before_program_start(start_pump_for_program);
}

void start_response_pump() {
    if (connection.pump_running || connection.pipe_read < 0) return;
    if (!start_pump_thread()) send_error_page(500, "quillsrv: unable to create thread", standard_error);
}

void pump_before_waiting() {
    if (connection.pump_running || connection.pipe_read < 0 || pipe_holds_nothing()) return;
    // The socket mostly takes what the pipe holds at once; the thread is
    // needed only when it cannot.
    long long moved = 0;
    const bool sent = send_pipe_contents_now(connection.pipe_read, connection.client_socket, moved);
    count_sent_from_pipe(moved);
    if (sent) return;
    if (last_error_is_would_block() || last_error_is_unsupported()) {
        start_response_pump();
        return;
    }
    // The client has gone.
    stop_sending(true);
}

void finish_connection() {
    if (response_stream.fd >= 0) stream_close(response_stream);
    if (startup.debug_trace) write_error_log(std::to_string(current_process_id()) + " before DosWaitThread");
    keep_copying_script_errors();
    if (!connection.pump_running && connection.pipe_read >= 0) send_rest_of_answer();
    if (connection.pump_running) {
        wait_for_pump();
        connection.pump_running = false;
    }
    // The scripts' error output is in the log before the client sees the
    // connection end.
    finish_script_errors();
    if (!connection.socket_closed) {
        connection.socket_closed = true;
        socket_close_gracefully(connection.client_socket, linger_ms);
    }
    if (startup.debug_trace) write_error_log(std::to_string(current_process_id()) + " lastmsg");
}

long long bytes_sent_to_client() { return pump_progress.load(std::memory_order_relaxed); }

void finish_and_exit(int status) {
    finish_connection();
    end_process(status);
}

void end_process(int status) {
    release_spare_slot();
    // The logs are written line by line without buffering: nothing is left
    // to flush but the standard streams, and the scripts' error output.
    finish_script_errors();
    stream_flush(standard_output);
    stream_flush(standard_error);
    leave_started_programs();
    exit_now(status);
}

}  // namespace quillsrv

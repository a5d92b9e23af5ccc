// The connection of a per-connection process: the client socket, the
// response pipe and the pump thread that copies the pipe to the socket.
#pragma once

namespace quillsrv {

struct Connection {
    int client_socket = 0;
    int pipe_read = -1;     // the pump's end of the response pipe
    int pipe_write = -1;    // the response stream's end
    bool pump_running = false;
    bool socket_closed = false;
    // The socket was accepted by this process: no other descriptor of it
    // refers to the connection.
    bool accepted_here = false;
};
extern Connection connection;

// Capacity of the response pipe in bytes: what the main flow may run ahead
// of the client, and the most the pump moves at once.
constexpr int response_pipe_size = 65536;
// The capacity the relay raises the response pipe to for a large answer
// from a program (see relay_stream), and so the most the pump moves at once.
constexpr int grown_response_pipe_size = 262144;

// Creates the response pipe and the response stream on its write end. Ends
// the process with a 500 page when the pipe cannot be made. The pump thread
// starts only once this process would wait with bytes in the pipe that the
// socket cannot take at once, or before it starts a program that writes
// into the pipe itself or is given the connection; an answer that needed
// neither is sent by this flow.
void open_response_channel();
// Starts the pump thread unless it runs. Ends the process with a 500 page
// when the thread cannot be created.
void start_response_pump();
// Called by the main flow before it blocks: sends what the pipe holds when
// no thread does, and starts the pump when the socket cannot take it all
// at once.
void pump_before_waiting();
// Tells the pump that the answer's bytes up to the offset `end` (counted
// from the answer's first byte, sent straight or through the pipe) follow
// at once. Only
// a known length, such as a file's remaining size, is announced: past the
// announced end every piece is sent as soon as it arrives.
void announce_answer_end(long long end);
// Closes the stream, sends what is left in the pipe (or waits for the pump
// to), closes the socket (exactly once). Skips whatever was never created.
void finish_connection();
// The bytes the pump has sent to the client so far.
long long bytes_sent_to_client();
// finish_connection, then ends the process with `status`.
[[noreturn]] void finish_and_exit(int status);
// Flushes the logs and ends the process without running destructors.
[[noreturn]] void end_process(int status);

}  // namespace quillsrv

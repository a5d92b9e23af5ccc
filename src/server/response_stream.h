// The buffered writer on the write end of the response pipe (and on the
// standard streams, for pages and messages written before a pipe exists).
#pragma once

#include <string>
#include <string_view>

namespace quillsrv {

struct ResponseStream {
    int fd = -1;
    std::string pending;      // bytes not yet written
    bool failed = false;      // the reader has gone: later writes are dropped
    bool closes_fd = false;   // stream_close closes the descriptor
    long long accepted = 0;   // bytes handed to the stream or spliced into its pipe
    long long queued = 0;     // bytes written or spliced into the descriptor
    // For the response stream: sends the start of `bytes` to the client
    // itself while nothing waits before them in the pipe, and returns how
    // many it sent; the rest is written into the pipe. `more`: more bytes
    // follow shortly (stream_flush_ahead).
    std::size_t (*send_past_pipe)(std::string_view bytes, bool more) = nullptr;
};

// The stream of the response pipe: everything a connection answers.
extern ResponseStream response_stream;
// Standard output and standard error, for start-up pages and messages.
extern ResponseStream standard_output;
extern ResponseStream standard_error;

// Buffers `text`; writes out when the buffer is full. Never ends the
// process: once the reader has gone the bytes are dropped.
void stream_write(ResponseStream& out, std::string_view text);
void stream_write(ResponseStream& out, long long number);
// Writes every buffered byte. A write into a full pipe waits, bounded by the
// alarm (whose handler may end the process).
void stream_flush(ResponseStream& out);
// As stream_flush, for bytes that more will follow shortly (a header block
// before the first piece of its body): sent straight to the client, they
// may be held by the system for a fifth of a second at most, to go out in
// one segment with what follows.
void stream_flush_ahead(ResponseStream& out);
// As stream_flush, but every byte goes into the descriptor, none straight
// to the client: for a caller that moves more bytes into the pipe right
// behind them, so that the client gets them together.
void stream_queue(ResponseStream& out);
// Flushes, then closes the descriptor when the stream owns it.
void stream_close(ResponseStream& out);

}  // namespace quillsrv

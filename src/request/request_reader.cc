// Reading the request line, splitting it, and dispatching by method.
#include "request/request_reader.h"

#include <climits>

#include "cgi/script_entry.h"
#include "config/server_config.h"
#include "request/error_pages.h"
#include "request/request_headers.h"
#include "request/request_state.h"
#include "request/serve.h"
#include "server/alarm.h"
#include "server/spares.h"
#include "server/timeouts.h"
#include "util/connection_identity.h"
#include "util/escaping.h"
#include "util/strings.h"

namespace quillsrv {

namespace {

// While the request line and the header lines are read: the moment by which
// they must all have arrived, or -1.
std::int64_t head_deadline_ms = -1;

// Ends the process as a read time-out once the request's deadline has
// passed; else the milliseconds left, or -1 without a deadline.
long long head_time_left() {
    if (head_deadline_ms < 0) return -1;
    std::int64_t left = head_deadline_ms - monotonic_ms();
    if (left <= 0) read_timed_out();
    return left;
}

// Where a line is read from: the socket, and its bytes taken off it but not
// yet read. Only bytes up to the next line feed are taken off the socket,
// or, for the lines of a head, the whole lines up to the empty one that
// ends it: a request body stays there for whoever reads it next.
struct LineInput {
    int socket = -1;
    int timeout_seconds = 0;
    std::size_t size = 0;  // the line holds at most size - 1 characters
    LineBuffer* taken = nullptr;
    bool head_lines = false;
    bool request_line = false;
    std::size_t line_bytes = 0;  // of the line being read, so far
};

// Whether the `length` bytes of a line before its line feed read as an
// empty line: nothing, or a NUL first (the line ends there), a carriage
// return being dropped before either.
bool reads_as_empty(const char* line, std::size_t length) {
    if (length > 0 && line[0] == '\r') {
        ++line;
        --length;
    }
    return length == 0 || line[0] == '\0';
}

// Whether the `length` bytes of a request line before its line feed read as
// a line with a protocol word, so that header lines follow it. Only a line
// that reads as it was sent is judged: one with a carriage return before
// its end, a NUL, or more than `size` - 1 characters counts as without.
bool plainly_carries_protocol(const char* line, std::size_t length, std::size_t size) {
    if (length > 0 && line[length - 1] == '\r') --length;
    std::string_view rest(line, length);
    if (rest.size() > size - 1 || rest.find('\r') != std::string_view::npos ||
        rest.find('\0') != std::string_view::npos)
        return false;
    take_word(rest, ' ');
    take_word(rest, ' ');
    return !rest.empty();
}

// How many of the `n` bytes peeked at to take: up to the first line feed,
// or for the lines of a head up to the line feed of the last whole line, or
// of the line that ends the head: the empty line, or a request line without
// a protocol. All of them when no line ends there. A line begun in an
// earlier read cannot be judged here, and is taken alone.
std::size_t bytes_to_take(const char* bytes, std::size_t n, const LineInput& in) {
    bool judged = in.head_lines && in.line_bytes == 0;
    bool request_line = in.request_line;
    std::size_t take = n;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\n') continue;
        take = i + 1;
        if (!judged) break;
        const char* line = bytes + line_start;
        std::size_t length = i - line_start;
        if (request_line ? !plainly_carries_protocol(line, length, in.size) : reads_as_empty(line, length)) break;
        request_line = false;
        line_start = i + 1;
    }
    return take;
}

// Waits until the socket has data. false when the wait gave up (the alarm's
// handler returned); a non-zero time-out that passes ends the process.
bool await_data(LineInput& in) {
    long long ms = in.timeout_seconds != 0 ? static_cast<long long>(in.timeout_seconds) * 1000 : -1;
    // The request's own deadline bounds every wait of its head as well.
    long long left = head_time_left();
    if (left >= 0 && (ms < 0 || left < ms)) ms = left;
    if (ms >= 0) {
        int r = wait_for(in.socket, IoWait::readable, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        if (r == 0) read_timed_out();
        return true;
    }
    return wait_with_alarm(in.socket, IoWait::readable);
}

// The next byte of the line, or -1 at the end of the input.
int next_byte(LineInput& in) {
    LineBuffer& held = *in.taken;
    if (held.next < held.count) {
        ++in.line_bytes;
        return static_cast<unsigned char>(held.bytes[held.next++]);
    }
    // Also when bytes keep coming: a head sent slowly but without pause
    // still ends at the deadline.
    head_time_left();
    for (;;) {
        long n = socket_peek(in.socket, held.bytes, sizeof held.bytes);
        if (n < 0 && last_error_is_would_block()) {
            if (!await_data(in)) return -1;
            continue;
        }
        if (n < 0 && last_error_is_interrupt()) continue;
        if (n <= 0) return -1;
        std::size_t take = bytes_to_take(held.bytes, static_cast<std::size_t>(n), in);
        long got = socket_receive(in.socket, held.bytes, take);
        if (got <= 0) return -1;
        held.count = static_cast<std::size_t>(got);
        held.next = 1;
        ++in.line_bytes;
        return static_cast<unsigned char>(held.bytes[0]);
    }
}

// One line as bytes, NULs included; 0 at its line feed, 1 at the end of
// the input, line_without_end when an over-long line's tail does not end.
int read_line_bytes(LineInput& in, std::string& line, std::size_t size) {
    for (;;) {
        int c = next_byte(in);
        if (c == -1) return 1;
        if (c == '\r') {
            // A carriage return is dropped whatever follows it.
            int after = next_byte(in);
            if (after != -1) c = after;
        }
        if (c == '\n') return 0;
        if (line.size() == size - 1) {
            // Over-long line: the cut line is kept, and its tail is read and
            // thrown away so that it can never pass for the next line. A
            // tail that never ends is not read for ever.
            for (std::size_t dropped = 0; c != '\n'; ++dropped) {
                if (c == -1) return 0;
                if (dropped == line_tail_limit) return line_without_end;
                c = next_byte(in);
            }
            return 0;
        }
        line += static_cast<char>(c);
    }
}

}  // namespace

void set_request_head_deadline(std::int64_t deadline_ms) { head_deadline_ms = deadline_ms; }

int read_socket_line(std::string& line, std::size_t size, int socket, int timeout_seconds, LineBuffer* head) {
    LineBuffer own;
    LineInput in;
    in.socket = socket;
    in.timeout_seconds = timeout_seconds;
    in.size = size;
    in.taken = head != nullptr ? head : &own;
    in.head_lines = head != nullptr;
    in.request_line = head != nullptr && head->request_line;
    line.clear();
    int result = read_line_bytes(in, line, size);
    if (head != nullptr) head->request_line = false;
    // The line is text: it ends at its first NUL, whatever was read after.
    std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    return result;
}

void process_request(int socket, ResponseStream& out) {
    get_remote_host(socket);
    request.send_timeout_hook = nullptr;
    // RequestTimeout counts from the connection: for a spare, from the
    // moment it took it.
    if (server_settings.request_timeout > 0) {
        std::int64_t since = spare_connection_taken_ms();
        if (since < 0) since = monotonic_ms();
        set_request_head_deadline(since + static_cast<std::int64_t>(server_settings.request_timeout) * 1000);
    }
    // The request line and the header lines come through one buffer: a
    // head that has arrived whole is taken off the socket at once.
    LineBuffer head;
    head.request_line = true;
    std::string line;
    if (read_socket_line(line, request_line_size, socket, server_settings.timeout, &head) != 0 || line.empty())
        return;
    request.status = -1;
    request.bytes_sent = -1;
    request.logged_request_line = line;
    request.transfer_coded = false;

    std::string_view rest = line;
    request.method = take_word(rest, ' ');
    std::string_view url_word = take_word(rest, ' ');
    request.protocol = rest;
    request.request_uri = url_word;
    int question = first_index_of(url_word, '?');
    if (question >= 0) {
        request.url_path = url_word.substr(0, static_cast<std::size_t>(question));
        request.query_args = url_word.substr(static_cast<std::size_t>(question) + 1);
    } else {
        request.url_path = url_word;
        request.query_args.clear();
    }
    percent_decode_in_place(request.url_path);

    reset_response_group();
    request.simple_request = request.protocol.empty();
    if (!request.simple_request) get_mime_headers(socket, head, out);
    // The body and the answer keep the per-read Timeout only.
    set_request_head_deadline(-1);
    // Behind a trusted proxy the client is known only now.
    apply_forwarded_client();
    // Nothing can tell where such a body ends: no script is given it.
    if (request.transfer_coded) send_error_page(411, "", out);

    const std::string& method = request.method;
    if (method == "HEAD" || method == "GET") {
        request.header_only = method == "HEAD";
        handle_get(socket, out, method, request.url_path, request.query_args);
    } else if (method == "POST") {
        request.header_only = false;
        serve_post(request.url_path, request.query_args, socket, out);
    } else if (method == "PUT") {
        request.header_only = false;
        serve_put(request.url_path, request.query_args, socket, out);
    } else if (method == "DELETE") {
        request.header_only = false;
        serve_delete(request.url_path, request.query_args, socket, out);
    } else {
        send_error_page(400, "Invalid or unsupported method.", out);
    }
}

}  // namespace quillsrv

// The CGI runner: script lookup below a ScriptAlias, the start with three
// handles, the request-body feeder, the header block and the relay.
#include "cgi/cgi_runner.h"

#include <array>

#include "cgi/relay_stream.h"
#include "cgi/script_entry.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "request/documents.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_headers.h"
#include "request/request_state.h"
#include "request/serve.h"
#include "server/alarm.h"
#include "server/platform_directory.h"
#include "server/platform_process.h"
#include "server/timeouts.h"
#include "util/escaping.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

int cgi_process_id = -1;

namespace {

int local_redirect_hops = 0;
bool cgi_script_started = false;

// The thread that copies the request body from the client socket into the
// script's standard input. The main flow ends it through the stop pipe (or
// lets it end by itself) and joins it; it is never killed.
struct RequestFeeder {
    ThreadHandle thread;
    int socket = -1;
    int pipe_write = -1;  // non-blocking; the feeder closes it when it ends
    int stop_read = -1;
    int stop_write = -1;  // closed by the main flow to stop the feeder
};
// One per process: only the first script of a request is fed (a local
// redirect is always served as a GET).
RequestFeeder feeder;
// Apart from the record, so that it takes no room in the program file.
std::array<char, feed_buffer_size> feed_buffer;

// Writes all `size` bytes into the feed pipe, waiting while it is full.
// False when the script has stopped reading or the feeder is to stop.
bool feed_bytes(RequestFeeder& f, const char* bytes, std::size_t size) {
    while (size > 0) {
        long n = write_some(f.pipe_write, bytes, size);
        if (n < 0) return false;
        if (n == 0) {
            if (wait_for_feed(f.pipe_write, IoWait::writable, f.pipe_write, f.stop_read) != FeedWait::ready)
                return false;
            continue;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Moves one lot of what the client has sent into the feed pipe by splice:
// from the socket's buffers into the pipe, without a copy through this
// process. 1 when bytes moved (or the pipe had to be waited for), 0 when
// the feed is over, -1 when the two cannot be joined this way.
int splice_feed(RequestFeeder& f) {
    long n = splice_to_pipe(f.socket, f.pipe_write, feed_buffer_size);
    if (n > 0) return 1;
    if (n == 0) return 0;  // the client's data has ended
    if (last_error_is_would_block()) {
        // The pipe is full: wait until the script has read some.
        return wait_for_feed(f.pipe_write, IoWait::writable, f.pipe_write, f.stop_read) == FeedWait::ready ? 1 : 0;
    }
    if (last_error_is_interrupt()) return 1;
    // The script has closed its standard input, or the client has gone.
    return last_error_is_unsupported() ? -1 : 0;
}

// Feeds whatever the client sends, without regard to Content-length: the
// script reads as many bytes as CONTENT_LENGTH says. Ends at the end of the
// client's data, when the script has closed its standard input, or when
// told to stop. The bytes are spliced where the system can, else copied.
void feed_request_body(void* argument) {
    RequestFeeder& f = *static_cast<RequestFeeder*>(argument);
    bool splicing = true;
    for (;;) {
        if (wait_for_feed(f.socket, IoWait::readable, f.pipe_write, f.stop_read) != FeedWait::ready) break;
        if (splicing) {
            int moved = splice_feed(f);
            if (moved == 0) break;
            if (moved == 1) continue;
            splicing = false;
        }
        long n = socket_receive(f.socket, feed_buffer.data(), feed_buffer.size());
        if (n < 0 && last_error_is_interrupt()) continue;
        if (n <= 0) break;
        if (!feed_bytes(f, feed_buffer.data(), static_cast<std::size_t>(n))) break;
    }
    close_handle(f.pipe_write);
}

bool start_feeder(int socket, int pipe_write) {
    int stop[2];
    if (!make_pipe(stop, signal_pipe_size)) return false;
    feeder.socket = socket;
    feeder.pipe_write = pipe_write;
    feeder.stop_read = stop[0];
    feeder.stop_write = stop[1];
    set_nonblocking(pipe_write, true);
    if (!start_thread(feed_request_body, &feeder, feeder.thread)) {
        close_handle(stop[0]);
        close_handle(stop[1]);
        return false;
    }
    return true;
}

// Waits for the feeder's end; with `stop`, tells it to end first.
void end_feeder(bool stop) {
    if (!feeder.thread.started) return;
    if (stop) {
        close_handle(feeder.stop_write);
        feeder.stop_write = -1;
    }
    join_thread(feeder.thread);
    close_handle(feeder.stop_write);
    close_handle(feeder.stop_read);
    feeder.stop_write = feeder.stop_read = -1;
}

// The first word of a header value: leading white space skipped, the rest
// of the line after the word ignored.
std::string first_word(std::string_view value) {
    skip_white_space(value);
    std::size_t end = 0;
    while (end < value.size() && !is_white_space(value[end])) ++end;
    return std::string(value.substr(0, end));
}

// A local "Location" answered in the script's place: its URL up to a "?"
// is the new path, the rest the new query, served as a GET with the
// response fields emptied as for a new request line.
void serve_local_redirect(int socket, ResponseStream& out) {
    count_local_redirect(request.location, out);
    std::string path = request.location;
    std::string query;
    std::size_t question = path.find('?');
    if (question != std::string::npos) {
        query = path.substr(question + 1);
        path.resize(question);
    }
    reset_response_group();
    handle_get(socket, out, "GET", path, query);
}

}  // namespace

int method_index(std::string_view method) {
    if (method == "POST") return method_post;
    if (method == "PUT") return method_put;
    if (method == "DELETE") return method_delete;
    return method_get;
}

std::string_view script_base_name(std::string_view path) {
    int slash = last_index_of(path, '/');
    return slash < 0 ? path : path.substr(static_cast<std::size_t>(slash) + 1);
}

int script_error_handle(bool cgi_script) {
    if (cgi_script) cgi_script_started = true;
    if (!cgi_script_started || error_log_handle() < 0) return 2;
    return script_error_pipe();
}

void count_local_redirect(std::string_view location, ResponseStream& out) {
    if (++local_redirect_hops <= max_local_redirects) return;
    std::string detail = "quillsrv: too many local redirects from scripts, the last to ";
    detail.append(location);
    send_error_page(500, detail, out);
}

void split_script_path(std::string& path, std::string& path_info, ResponseStream& out, FileStatus& status) {
    const int depth = alias_table.alias_depth;
    const int slashes = count_slashes(path);
    auto try_prefix = [&](int k) {
        std::string prefix = path_up_to_slash(path, k);
        if (stat_with_fallback(prefix, status) != 0 || !status.is_regular) return false;
        path_info = path.substr(prefix.size());
        path = std::move(prefix);
        return true;
    };
    for (int k = depth + 1; k <= slashes + 1; ++k)
        if (try_prefix(k)) return;
    for (int k = depth; k >= 2; --k)
        if (try_prefix(k)) return;
    std::string url = path;
    file_path_to_url(url);
    send_error_page(404, url, out);
}

std::vector<std::string> create_argv(std::string_view base_name, std::string_view query_args) {
    std::size_t words = 1;
    for (char c : query_args) words += c == '+';
    std::vector<std::string> argv;
    argv.reserve(words + 1);
    argv.emplace_back(base_name);
    std::string_view rest = query_args;
    for (std::size_t i = 0; i < words; ++i) {
        std::string word(take_word(rest, '+'));
        percent_decode_in_place(word);
        shell_escape_in_place(word);
        argv.push_back(std::move(word));
    }
    return argv;
}

int read_script_line(std::string& line, std::size_t size, ScriptStream& source, int timeout_seconds) {
    set_alarm_handler(read_timed_out);
    set_alarm(timeout_seconds);
    line.clear();
    for (;;) {
        if (source.next == source.end) {
            // What the script has written so far, in one read.
            if (!wait_with_alarm(source.fd, IoWait::readable)) return 1;
            long n = read_handle(source.fd, source.block, sizeof source.block);
            if (n <= 0) return 1;
            source.next = 0;
            source.end = static_cast<std::size_t>(n);
        }
        char byte = source.block[source.next++];
        if (byte == '\r') continue;
        if (byte == '\n' || line.size() + 1 == size) break;
        line += byte;
    }
    set_alarm(0);
    set_alarm_handler(nullptr);
    return 0;
}

ScriptHeader scan_script_header(ScriptStream& source, ResponseStream& out) {
    // The type is the script's own, or none: never the request's.
    request.content_type.clear();
    std::string line;
    std::size_t block_size = 0;
    bool location_alone = true;
    for (;;) {
        // One byte more than a line may hold tells a line that is too long.
        const bool ended =
            read_script_line(line, max_header_line_length + 2, source, server_settings.timeout) != 0;
        block_size += line.size() + 1;
        const int colon = first_index_of(line, ':');
        // Output that does not begin with a header block has lines without
        // a colon: no header line can be made of them.
        if (ended || line.size() > max_header_line_length || block_size > max_script_header_bytes ||
            (colon < 0 && !line.empty()))
            send_error_page(500, "quillsrv: malformed header from script", out);
        if (line.empty()) {
            if (!has_url_scheme(request.location)) return ScriptHeader::document;
            return location_alone ? ScriptHeader::redirect : ScriptHeader::redirect_with_document;
        }

        const auto split = static_cast<std::size_t>(colon);
        std::string_view name = std::string_view(line).substr(0, split);
        std::string_view value = std::string_view(line).substr(split + 1);
        if (equals_ignoring_case(name, "Location")) {
            request.location = first_word(value);
            continue;
        }
        location_alone = false;
        if (equals_ignoring_case(name, "Content-type")) {
            request.content_type = trimmed(value);
        } else if (equals_ignoring_case(name, "Status")) {
            while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
            request.status = static_cast<int>(text_to_integer(value));
            request.status_line = std::string(value);
            // A bare code gets its reason text: a status line has one.
            std::string_view code = trimmed(value);
            if (!code.empty() && code.find_first_not_of("0123456789") == std::string_view::npos)
                request.status_line = std::string(code) + " " + std::string(reason_phrase(request.status));
        } else {
            if (!request.extra_headers) request.extra_headers.emplace();
            *request.extra_headers += line;
            *request.extra_headers += "\r\n";
        }
    }
}

void stop_cgi_process() {
    write_error_log("killing CGI process " + std::to_string(cgi_process_id));
    interrupt_process_group(cgi_process_id);
    // The grace ends early once nothing of the group is left.
    std::int64_t deadline = monotonic_ms() + stop_grace_ms;
    while (process_group_alive(cgi_process_id)) {
        if (monotonic_ms() >= deadline) {
            kill_process_group(cgi_process_id);
            break;
        }
        // The script's error output goes on to the log meanwhile.
        pause_serving_companion(20);
    }
}

RunResult run_cgi_script(const std::string& method, const std::string& script_path, const std::string& path_info,
                         const std::string& query_args, VariableList variables, const FileStatus& status,
                         int socket, ResponseStream& out, std::string& failure_text) {
    if (!file_is_executable(status)) {
        std::string url = script_path;
        file_path_to_url(url);
        send_error_page(403, url, out);
    }
    std::string_view base_name = script_base_name(script_path);
    ProgramStart start;
    // The script is started from its own directory: a relative path (under
    // a relative server root) must not be taken from there.
    start.path = script_path.starts_with('/') ? script_path : join_path(current_directory(), script_path);
    enter_directory_of(script_path);

    int output[2];
    if (!make_pipe(output, script_pipe_size)) send_error_page(500, "could not create IPC pipe", out);
    const bool nph = base_name.starts_with("nph-");

    bool feed_flag = false;
    start.environment = add_cgi_vars(std::move(variables), method, script_path, path_info, query_args, feed_flag);
    start.environment = add_application_vars(std::move(start.environment), start.path);

    int feed_read = -1;
    if (feed_flag && socket >= 0) {
        int feed[2];
        if (!make_pipe(feed, script_pipe_size)) send_error_page(500, "could not create feed pipe", out);
        // A feeder left running by an earlier run in this process ends first.
        end_feeder(true);
        // The client may wait for leave before it sends the body.
        if (continue_expected()) send_continue(out);
        if (!start_feeder(socket, feed[1])) send_error_page(500, "could not feed child's stdin", out);
        feed_read = feed[0];
        start.stdin_fd = feed_read;
    }

    if (nph) {
        // The script writes straight into the response pipe, after whatever
        // the server has buffered.
        stream_flush(out);
        start.stdout_fd = out.fd;
    } else {
        start.stdout_fd = output[1];
    }
    start.stderr_fd = script_error_handle(true);

    if (!query_args.empty() && query_args.find('=') == std::string::npos)
        start.arguments = create_argv(base_name, query_args);
    else
        start.arguments.emplace_back(base_name);

    int pid = start_program(start);
    int start_error = last_error();
    close_handle(feed_read);
    close_handle(output[1]);
    if (pid == -1) {
        end_feeder(true);
        close_handle(output[0]);
        failure_text = "exec of " + script_path + " failed, errno is " + std::to_string(start_error);
        return RunResult::start_failed;
    }
    cgi_process_id = pid;

    if (nph) {
        request.bytes_sent = -1;
        close_handle(output[0]);
        // The script answers for itself: it is fed until it has closed its
        // standard input (or ended) or the client's data ends. This flow
        // waits for that without looking after the script's error output,
        // which a thread copies meanwhile: this script is the request's
        // last program.
        if (feeder.thread.started) keep_copying_script_errors();
        end_feeder(false);
        return RunResult::done;
    }

    ScriptStream source(output[0]);
    const ScriptHeader header = scan_script_header(source, out);
    // A parsed document's "exec cgi" (no client) links to any complete URL:
    // the headers of a script's answer do not reach its client.
    if (header == ScriptHeader::redirect || (header == ScriptHeader::redirect_with_document && socket < 0)) {
        close_handle(source.fd);
        end_feeder(true);
        return RunResult::redirect;
    }

    if (request.location.starts_with('/')) {
        close_handle(source.fd);
        // The feeder, if any, is left to run to the end of the process.
        serve_local_redirect(socket, out);
        return RunResult::internal_redirect;
    }

    relay_script_answer(source, out);
    end_feeder(true);
    // A script that has ended with its output is reaped here, not later by
    // the listener that adopts it; its group is forgotten once empty.
    process_group_alive(cgi_process_id);
    return RunResult::done;
}

void relay_script_answer(ScriptStream& source, ResponseStream& out) {
    request.content_length = -1;
    // The body begins with what the header reader took past the block.
    std::string_view first = source.held();
    // A redirect with a document: the redirect page stands in for a body
    // the script does not write, so its first block is awaited before the
    // header block goes out.
    char block[relay_block_size];
    if (first.empty() && has_url_scheme(request.location) && !request.header_only) {
        long first_size = read_relay_block(source.fd, block, sizeof block, stop_cgi_process);
        if (first_size > 0) {
            first = std::string_view(block, static_cast<std::size_t>(first_size));
        } else {
            close_handle(source.fd);
            request.content_type = "text/html";
            if (!request.simple_request) send_document_headers(out);
            const std::string page = moved_page_body(request.location) + "</BODY>\n";
            if (request.bytes_sent != -1) request.bytes_sent += static_cast<long long>(page.size());
            stream_write(out, page);
            stream_flush(out);
            return;
        }
    }
    if (!request.simple_request) send_document_headers(out);
    if (request.header_only) {
        // The client has its headers before the script is given its grace.
        stream_flush(out);
        stop_cgi_process();
    } else {
        if (!first.empty()) {
            if (request.bytes_sent != -1) request.bytes_sent += static_cast<long long>(first.size());
            // Goes out with the header block, before anything is awaited.
            stream_write(out, first);
        }
        // Once the client has gone, the relay stops the script and returns.
        relay_program_output(source.fd, out, stop_cgi_process);
    }
    close_handle(source.fd);
}

void answer_run_result(RunResult result, const std::string& failure_text, ResponseStream& out) {
    switch (result) {
    case RunResult::redirect:
        // The client has the page before the script is given its grace.
        send_error_page_then(302, request.location, out, stop_cgi_process);
    case RunResult::start_failed:
        send_error_page(500, failure_text, out);
    case RunResult::internal_redirect:
        return;
    case RunResult::done:
        write_access_log();
        return;
    }
}

void run_script_for_request(const std::string& method, const std::string& path, const std::string& path_info,
                            const std::string& query_args, const FileStatus& status, int socket,
                            ResponseStream& out) {
    VariableList variables = add_common_vars(request.header_env);
    request.bytes_sent = 0;
    std::string failure_text;
    RunResult result =
        run_cgi_script(method, path, path_info, query_args, std::move(variables), status, socket, out, failure_text);
    answer_run_result(result, failure_text, out);
}

void exec_cgi_script(const std::string& method, std::string& path, const std::string& query_args, int socket,
                     ResponseStream& out) {
    std::string path_info;
    FileStatus status;
    split_script_path(path, path_info, out, status);
    admit_request(path, status, method_index(method), 0, out);
    run_script_for_request(method, path, path_info, query_args, status, socket, out);
}

}  // namespace quillsrv

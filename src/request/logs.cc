// The error log, the transfer log and the pid file. Every line is written
// with a single append, so the lines of concurrent processes never mix.
#include "request/logs.h"

#include "config/server_config.h"
#include "request/request_state.h"
#include "server/connection.h"
#include "server/alarm.h"
#include "server/platform.h"
#include "server/response_stream.h"
#include "util/time_format.h"

namespace quillsrv {

namespace {
int error_log_fd = -1;
int transfer_log_fd = -1;
bool access_line_written = false;
bool access_line_held = false;
bool inherited = false;

[[noreturn]] void open_failed(std::string_view message, const std::string& path, int error) {
    std::string text(message);
    text += path;
    text += ".\n";
    text += "fopen: " + error_text(error) + "\n";
    stream_write(standard_error, text);
    end_process(1);
}

constexpr char hex_digits[] = "0123456789abcdef";

// Appends `text` with control bytes, and with `quotes_too` also '"' and
// '\', written as \xHH.
void append_escaped(std::string& out, std::string_view text, bool quotes_too) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (quotes_too && (c == '"' || c == '\\'))) {
            out += "\\x";
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 15];
        } else {
            out += c;
        }
    }
}
}  // namespace

std::string current_time_text() { return local_time_text(std::time(nullptr)); }

void open_logs() {
    error_log_fd = open_for_append(server_settings.error_log_path);
    if (error_log_fd == -1)
        open_failed("quillsrv: could not open error log file ", server_settings.error_log_path, last_error());
    transfer_log_fd = open_for_append(server_settings.transfer_log_path);
    if (transfer_log_fd == -1)
        open_failed("quillsrv: could not open transfer log file ", server_settings.transfer_log_path,
                    last_error());
}

namespace {
void reopen_log(int fd, std::string_view name, const std::string& path) {
    if (fd == -1 || reopen_for_append(fd, path)) return;
    int error = last_error();
    write_error_log("quillsrv: could not reopen " + std::string(name) + " file " + path + ": " + error_text(error));
}
}  // namespace

void reopen_logs() {
    // The descriptors keep their numbers, so the prepared fatal-signal and
    // exec-failure writes go to the new files too.
    reopen_log(error_log_fd, "error log", server_settings.error_log_path);
    reopen_log(transfer_log_fd, "transfer log", server_settings.transfer_log_path);
}

void use_inherited_logs(int error_fd, int transfer_fd) {
    error_log_fd = error_fd;
    transfer_log_fd = transfer_fd;
    set_inheritable(error_fd, false);
    set_inheritable(transfer_fd, false);
    inherited = true;
}

bool logs_inherited() { return inherited; }

void open_error_log_if_closed() {
    if (error_log_fd == -1 && !server_settings.error_log_path.empty())
        error_log_fd = open_for_append(server_settings.error_log_path);
}

int error_log_handle() { return error_log_fd; }
int transfer_log_handle() { return transfer_log_fd; }

namespace {
// The relay of scripts' error output: a pipe whose bytes this process
// copies into the error log as they come, each chunk with the one write it
// was read with, so that a line a script writes at once stays whole. The
// main flow copies them while it waits (its waits watch the pipe), which
// needs no thread. Only when it is left to wait for the last of the answer
// and some program still holds the pipe does a thread take over the copy.
struct ScriptErrors {
    int read = -1;  // non-blocking; the write end the scripts get blocks
    int write = -1;
    bool finishing = false;  // the write end is closed: no program gets it
    bool finished = false;
    int stop_read = -1;
    int stop_write = -1;  // closed to tell the thread that the process ends
    ThreadHandle thread;
};
ScriptErrors script_errors;
// What is copied once the process ends: the output that is already in the
// pipe, up to this much (a child left running in the background could go on
// writing for ever), within this time.
constexpr long script_error_tail_bytes = 1 << 20;
constexpr int script_error_tail_ms = 1000;
constexpr std::size_t script_error_chunk = 16384;

// Copies one chunk: its size, 0 once every writer has gone (the pipe is
// then closed), -1 when nothing is there now. Run by one flow at a time:
// the main flow, or the thread once it has taken over.
long copy_script_error_chunk() {
    char buffer[script_error_chunk];
    long n = read_handle(script_errors.read, buffer, sizeof buffer);
    if (n > 0) {
        if (error_log_fd >= 0) write_handle(error_log_fd, buffer, static_cast<std::size_t>(n));
        return n;
    }
    if (n < 0 && (last_error_is_would_block() || last_error_is_interrupt())) return -1;
    close_handle(script_errors.read);
    script_errors.read = -1;
    return 0;
}

// Copies up to `limit` bytes of what the pipe holds now. False once every
// writer has gone.
bool copy_script_errors_there(long limit) {
    for (long copied = 0; copied < limit && script_errors.read >= 0;) {
        long n = copy_script_error_chunk();
        if (n < 0) return true;
        copied += n;
    }
    return script_errors.read >= 0;
}

// The main flow's turn while it waits.
void serve_script_errors() {
    if (copy_script_error_chunk() == 0) set_wait_companion(-1, nullptr);
}

void copy_script_errors(void*) {
    for (;;) {
        int ready = wait_readable_pair(script_errors.read, script_errors.stop_read, -1);
        if (ready < 0) break;
        // Scripts that have ended left everything in the pipe by now.
        if ((ready & 2) != 0) {
            copy_script_errors_there(script_error_tail_bytes);
            break;
        }
        if (copy_script_error_chunk() == 0) break;
    }
}
}  // namespace

int script_error_pipe() {
    if (script_errors.write >= 0) return script_errors.write;
    if (script_errors.finishing) return -1;
    int fds[2];
    if (!make_pipe(fds, signal_pipe_size)) return -1;
    set_nonblocking(fds[0], true);
    script_errors.read = fds[0];
    script_errors.write = fds[1];
    set_wait_companion(fds[0], serve_script_errors);
    return script_errors.write;
}

void keep_copying_script_errors() {
    if (script_errors.finishing) return;
    script_errors.finishing = true;
    if (script_errors.read < 0) return;
    close_handle(script_errors.write);
    script_errors.write = -1;
    set_wait_companion(-1, nullptr);
    // Mostly the scripts have ended, and the pipe is closed once emptied;
    // else a thread copies on to the end of the process.
    if (!copy_script_errors_there(script_error_tail_bytes)) return;
    int stop[2];
    if (!make_pipe(stop, signal_pipe_size)) return;
    script_errors.stop_read = stop[0];
    script_errors.stop_write = stop[1];
    if (!start_thread(copy_script_errors, nullptr, script_errors.thread)) {
        // What the scripts write from now on waits in the pipe for the end.
        close_handle(stop[0]);
        close_handle(stop[1]);
        script_errors.stop_read = script_errors.stop_write = -1;
    }
}

void finish_script_errors() {
    if (script_errors.finished) return;
    script_errors.finished = script_errors.finishing = true;
    close_handle(script_errors.write);
    script_errors.write = -1;
    if (script_errors.thread.started) {
        close_handle(script_errors.stop_write);
        script_errors.stop_write = -1;
        join_thread_within(script_errors.thread, script_error_tail_ms);
        return;
    }
    set_wait_companion(-1, nullptr);
    if (script_errors.read >= 0) copy_script_errors_there(script_error_tail_bytes);
}

void write_error_log(std::string_view text) {
    if (error_log_fd == -1) return;
    std::string line = "[" + current_time_text() + "] ";
    // Messages carry request text (paths, user names): a control byte in
    // them is written as \xHH, so that no message can start a line of its own.
    append_escaped(line, text, false);
    line += '\n';
    write_handle(error_log_fd, line.data(), line.size());
}

void log_access_failure(std::string_view reason, std::string_view path) {
    std::string text = "quillsrv: access to ";
    text.append(path);
    text += " failed for " + request.remote_host + ", reason: ";
    text.append(reason);
    write_error_log(text);
}

std::string escape_log_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, true);
    return out;
}

void hold_access_log(bool held) { access_line_held = held; }

void write_access_log() {
    // One line per request, also when a redirected request already wrote
    // it (a script's local redirect served in place).
    if (access_line_written || access_line_held || transfer_log_fd == -1) return;
    access_line_written = true;
    long offset = 0;
    std::tm local = local_time_and_offset(offset);
    // The names come from the client's side (its resolver, its identification
    // service, its Authorization header) and are escaped like the request line.
    std::string line = escape_log_field(request.remote_host) + " ";
    line += server_settings.identity_check && request.remote_ident ? escape_log_field(*request.remote_ident) : "-";
    line += ' ';
    line += request.auth_user.empty() ? "-" : escape_log_field(request.auth_user);
    line += " [";
    line += log_time_stamp(local, offset);
    line += "] \"" + escape_log_field(request.logged_request_line) + "\" ";
    line += request.status == -1 ? std::string("-") : std::to_string(request.status);
    line += ' ';
    line += request.bytes_sent == -1 ? std::string("-") : std::to_string(request.bytes_sent);
    line += '\n';
    write_handle(transfer_log_fd, line.data(), line.size());
    close_handle(transfer_log_fd);
    transfer_log_fd = -1;
}

void write_pid_file() {
    int fd = open_for_writing(server_settings.pid_file_path);
    if (fd == -1) {
        stream_write(standard_error, "quillsrv: could not log pid to file " + server_settings.pid_file_path + "\n");
        end_process(1);
    }
    std::string text = std::to_string(current_process_id()) + "\n";
    write_handle(fd, text.data(), text.size());
    close_handle(fd);
}

}  // namespace quillsrv

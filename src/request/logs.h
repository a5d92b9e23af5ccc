// The error log, the transfer log and the pid file.
#pragma once

#include <string>
#include <string_view>

namespace quillsrv {

// Opens both logs for appending; ends the process with status 1 when one
// cannot be opened.
void open_logs();
// Opens both logs afresh under their names (the listener, after the files
// were renamed for rotation); a log that cannot be reopened stays on its old
// file, and the failure is written there.
void reopen_logs();
// "[<24-character local time>] <text>" as one write; control bytes of the
// text are written as \xHH.
void write_error_log(std::string_view text);
// "quillsrv: access to <path> failed for <host>, reason: <reason>".
void log_access_failure(std::string_view reason, std::string_view path);
// The request's transfer-log line; written at most once per process.
void write_access_log();
// While held, write_access_log does nothing: a script's local redirect
// served inside a parsed document must not log before the document ends.
// Pages that end the process release the hold.
void hold_access_log(bool held);
// The listener's pid; ends the process with status 1 when it cannot.
void write_pid_file();
// Takes the two logs the listener opened and handed down (descriptors
// `error_fd` and `transfer_fd`) in place of opening them: a process that
// runs as the User writes to logs it could not open. They are made
// close-on-exec again.
void use_inherited_logs(int error_fd, int transfer_fd);
// True once use_inherited_logs has taken the logs.
bool logs_inherited();
// Opens the error log under its configured name unless it is open; quietly
// nothing when it cannot (for a process whose configuration failed).
void open_error_log_if_closed();
// The descriptors of the error and the transfer log, or -1.
int error_log_handle();
int transfer_log_handle();
// The write end of a pipe whose bytes this process copies into the error
// log, made on first use; -1 when none can be made. Scripts and commands
// get it as their standard error: their error output lands in the log, and
// no script ever holds a log descriptor.
int script_error_pipe();
// For the connection's last wait, in which the main flow no longer copies
// the scripts' error output: closes this process's end of the pipe (no
// program gets it from now on) and copies what is there; should a program
// still hold the pipe, a thread copies what comes until the process ends.
void keep_copying_script_errors();
// Closes this process's end of that pipe and copies what the scripts have
// written into it so far; later output is not waited for.
void finish_script_errors();
// The current local time, 'Sun Nov  6 08:49:37 1994'.
std::string current_time_text();
// The request line as logged: '"', '\' and control bytes as \xHH.
std::string escape_log_field(std::string_view text);

}  // namespace quillsrv

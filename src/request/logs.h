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
// The descriptor of the error log, or -1: scripts and commands get it as
// their standard error, so their error output lands in the log.
int error_log_handle();
// The current local time, 'Sun Nov  6 08:49:37 1994'.
std::string current_time_text();
// The request line as logged: '"', '\' and control bytes as \xHH.
std::string escape_log_field(std::string_view text);

}  // namespace quillsrv

// Running a CGI script: finding it among a path's prefixes, starting it with
// its environment, arguments and request body, reading its header block
// and relaying the rest of its output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cgi/cgi_environment.h"
#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// The outcome of one run: the output was relayed (or an nph- script was
// started); a local "Location" was answered in the script's place; a
// "Location" with a complete URL was given alone (for a parsed document's
// "exec cgi": with any other lines), and the script is left for the caller
// to stop once it has answered; the script could not be started.
enum class RunResult { done, internal_redirect, redirect, start_failed };

// What a script's header block asks for: its own document (a local
// "Location" included); a redirect to the complete URL of its "Location",
// the only kind of line it gave; or that redirect with a document of the
// script's own, made of its other lines and its body.
enum class ScriptHeader { document, redirect, redirect_with_document };

// The process id of the script started last; stop_cgi_process stops it.
extern int cgi_process_id;

// Capacity of the script's output pipe and of the feed pipe, in bytes (the
// response pipe's).
constexpr int script_pipe_size = 65536;
// The feeder moves the request body in pieces of up to this many bytes.
constexpr std::size_t feed_buffer_size = 65536;
// A script's local redirect may lead to another script's local redirect
// this many times; one more ends the request with the 500 page.
constexpr int max_local_redirects = 10;
// Time a stopped script's process group is given between the interrupt
// signal and the kill.
constexpr int stop_grace_ms = 3000;
// A script's header block holds at most this many bytes (a line end counted
// as one): the extra lines of a block that never ends would otherwise grow
// without bound.
constexpr std::size_t max_script_header_bytes = 65536;

// A script's output as the runner reads it: the header block is read a
// block at a time, and the bytes read past its empty line are held here for
// the body, which they begin.
struct ScriptStream {
    explicit ScriptStream(int source) : fd(source) {}
    int fd;
    std::size_t next = 0;  // the first byte not yet taken
    std::size_t end = 0;
    char block[4096];
    // Read but not yet taken.
    std::string_view held() const { return {block + next, end - next}; }
};

// Runs the script at `script_path` for `method`: adds the request and
// script variables to `variables` (the common ones are already there), feeds
// the request body from `socket` for POST and PUT (`socket` -1: no client,
// as for a parsed document's "exec cgi"), reads the header block and relays
// the body, or serves a local "Location" in its place. The script runs in
// its own directory; its standard error is the error log. On start_failed,
// `failure_text` holds "exec of <path> failed, errno is <n>". May end the
// process with a 403 or 500 page (pipes, feeder, malformed header block)
// or on a time-out.
RunResult run_cgi_script(const std::string& method, const std::string& script_path, const std::string& path_info,
                         const std::string& query_args, VariableList variables, const FileStatus& status,
                         int socket, ResponseStream& out, std::string& failure_text);

// Ends a whole request by the run's result: the 302 page to the script's
// "Location" (the script stopped once the client has it), the 500 page with
// the failure text, nothing more after an internal redirect, and the
// transfer-log line after a normal run.
void answer_run_result(RunResult result, const std::string& failure_text, ResponseStream& out);

// Runs the script at `path` for a whole request (a ScriptAlias URL, or a
// CGI-type file of the document tree): its variable list starts with the
// request-header and common variables, the body is counted from zero, and
// the request ends by the result as answer_run_result says.
void run_script_for_request(const std::string& method, const std::string& path, const std::string& path_info,
                            const std::string& query_args, const FileStatus& status, int socket,
                            ResponseStream& out);

// The rest of a script's answer once its header block has been read and no
// redirect applies: no length line, the document header unless the request
// is a simple one, then for HEAD the script stopped without a body, else its
// output relayed (the script stopped should the client go). A redirect with
// a document whose script writes no body gets the 302 page as its body.
// Closes the script's descriptor.
void relay_script_answer(ScriptStream& source, ResponseStream& out);

// Separates the script from the path information of a path translated
// through a ScriptAlias: the first prefix that is a regular file, trying the
// prefixes below the alias's depth first, shortest first, and then the
// shorter ones, longest first. `path` is cut to the script, `path_info` gets
// the rest (from its "/" on, or empty) and `status` the script's status.
// Ends the process with the 404 page when no prefix is a regular file.
void split_script_path(std::string& path, std::string& path_info, ResponseStream& out, FileStatus& status);

// The argument vector of an index query: the base name, then one word per
// "+"-separated part of the query, each percent-decoded and with a backslash
// before each shell-special character. Empty parts give empty words.
std::vector<std::string> create_argv(std::string_view base_name, std::string_view query_args);

// The method index of the access rules: POST, PUT and DELETE their own,
// every other method (GET, HEAD) that of GET.
int method_index(std::string_view method);

// The text after the last "/" of a path (the whole path without one).
std::string_view script_base_name(std::string_view path);

// Takes one line of `source` into `line`, reading more as it needs: CR
// bytes are dropped, the LF ends the line and is not stored, and at most
// size - 1 bytes are kept: the byte that would be the size-th is dropped
// and the rest of a longer line is taken as the next line. What follows the
// line stays held in `source`. While it waits, the alarm is armed with
// `timeout_seconds` (0: no bound) and read_timed_out installed, which ends
// the process. Returns 0 for a line, with the alarm disarmed; 1 at end of
// data or on a read error, with what was taken in `line`.
int read_script_line(std::string& line, std::size_t size, ScriptStream& source, int timeout_seconds);

// Header block format, one line each, ended by an empty line:
//   Content-type: <type>          the whole value, trimmed, becomes content_type
//   Location: <url> ...           the first word becomes location
//   Status: <code> <text>         status and status_line ("404 Not Found";
//                                 a bare code gets its standard reason text)
//   <any other line>              appended to extra_headers, with CR LF
// Names are compared without regard to case. content_type is emptied
// first: a block without the line gives none. A block that ends early,
// holds a line without ":" or longer than max_header_line_length, or grows
// past max_script_header_bytes, ends the process with the 500 page
// "quillsrv: malformed header from script".
ScriptHeader scan_script_header(ScriptStream& source, ResponseStream& out);

// Logs "killing CGI process <pid>", interrupts the script's process group,
// gives it up to stop_grace_ms to end, then kills what is left of it.
void stop_cgi_process();

// The standard error to give a script: for a CGI script the pipe into the
// error log (the server's own standard error when the log is not open), and
// from then on for every later program of the process too; before that, an
// old-style script gets the server's own standard error.
int script_error_handle(bool cgi_script);

// Counts one local redirect of a script to `location`; past
// max_local_redirects the request ends with the 500 page.
void count_local_redirect(std::string_view location, ResponseStream& out);

}  // namespace quillsrv

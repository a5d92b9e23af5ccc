// The directives of parsed documents.
#include "parsed/include_directives.h"

#include "access/access_check.h"
#include "access/symlinks.h"
#include "cgi/cgi_runner.h"
#include "cgi/relay_stream.h"
#include "config/mime_types.h"
#include "listing/listing_format.h"
#include "parsed/include_parser.h"
#include "parsed/parsed_document.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_state.h"
#include "server/connection.h"
#include "server/platform_directory.h"
#include "util/escaping.h"
#include "util/paths.h"
#include "util/time_format.h"

namespace quillsrv {

int command_process_id = 0;

namespace {

// The command interpreter of exec cmd.
constexpr const char* shell_path = "/bin/sh";
constexpr std::string_view end_of_directive = "done";

// Includes of this request so far, and whether the bound has been reported.
int include_count = 0;
bool include_bound_reported = false;

// Counts one include; false (after reporting the first time) once the
// request has performed max_includes.
bool count_include(ResponseStream& out, const std::string& document, const std::string& error_text) {
    if (++include_count <= max_includes) return true;
    if (!include_bound_reported) {
        include_bound_reported = true;
        write_error_log("quillsrv: more than " + std::to_string(max_includes) + " includes for one request in " +
                        document);
        write_document_text(out, error_text);
    }
    return false;
}

void log_unknown_parameter(std::string_view parameter, std::string_view directive,
                           const std::string& document) {
    std::string message = "unknown parameter ";
    message.append(parameter).append(" to tag ").append(directive).append(" in ").append(document);
    write_error_log(message);
}

void log_unable_to_include(std::string_view file, const std::string& document) {
    std::string message = "unable to include ";
    message.append(file).append(" in parsed file ").append(document);
    write_error_log(message);
}

void log_no_information(std::string_view file, const std::string& document) {
    std::string message = "unable to get information about ";
    message.append(file).append(" in parsed file ").append(document);
    write_error_log(message);
}

// Reads the next parameter of a directive as read_directive_param does,
// and refuses each one whose name or value holds a NUL byte: the file and
// program routines stop at that byte while the type lookup, the access rules
// and the messages see the whole text, so such a parameter could name one
// file and open another. A refused parameter is logged and the error text
// written in its place, and the next one is read.
int read_checked_param(InputFile& in, ResponseStream& out, std::string_view directive,
                       const std::string& document, const std::string& error_text, std::string& name,
                       std::string& value) {
    for (;;) {
        if (read_directive_param(in, name, value) != 0) return 1;
        if (name.find('\0') == std::string::npos && value.find('\0') == std::string::npos) return 0;
        std::string message = "quillsrv: NUL byte in parameter ";
        message.append(name).append(" to tag ").append(directive).append(" in ").append(document);
        write_error_log(message);
        write_document_text(out, error_text);
    }
}

// The path of `name` in the current directory, once it has been brought to
// its canonical form (in place); "" (which names no file) when the current
// directory cannot be read.
std::string in_current_directory(std::string& name) {
    make_canonical_path(name);
    const std::string directory = current_directory();
    if (directory.empty()) return {};
    std::string path = join_path(directory, name);
    collapse_slashes(path);
    return path;
}

}  // namespace

std::string size_with_separators(long long size) {
    const std::string digits = std::to_string(size);
    std::string text;
    const std::size_t first = digits[0] == '-' ? 1 : 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > first && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

// ---- include ----------------------------------------------------------------

void reset_include_count() {
    include_count = 0;
    include_bound_reported = false;
}

int ssi_insert_file(const std::string& path, ResponseStream& out, VariableList& list,
                    const std::string& document) {
    FileStatus status;
    // Only regular files: opening a pipe or a device could wait for ever.
    if (stat_with_fallback(path, status) == -1 || !status.is_regular) return -1;
    bool allowed = false;
    unsigned char options = 0;
    evaluate_access(path, status, method_get, allowed, options, out);
    if (!allowed || !symlinks_permitted(path, translation_base, options)) return -1;

    // The header has been sent: the type fields serve this lookup only.
    request.content_encoding.clear();
    find_file_type(path, true);
    if ((options & option_includes) && request.content_type == parsed_type) {
        if (include_depth() >= max_include_depth) {
            write_error_log("quillsrv: includes nested too deeply in " + document);
            return -1;
        }
        const int fd = open_file_with_fallback(path);
        if (fd == -1) return -1;
        InputFile in;
        attach_input(in, fd);
        expand_directives(path, in, out, std::string(), std::string(), list, (options & option_no_exec) != 0);
        enter_directory_of(document);
        return 0;
    }
    if (request.content_type == cgi_type) return -1;  // scripts run with exec cgi
    const int fd = open_file_with_fallback(path);
    if (fd == -1) return -1;
    relay_stream(fd, out, nullptr);
    close_handle(fd);
    return 0;
}

int ssi_include(InputFile& in, ResponseStream& out, const std::string& document, VariableList& list,
                const std::string& error_text) {
    std::string name, value;
    for (;;) {
        if (read_checked_param(in, out, "include", document, error_text, name, value) != 0) return 1;
        if (name == end_of_directive) return 0;
        if ((name == "file" || name == "virtual") && !count_include(out, document, error_text)) continue;
        if (name == "file") {
            std::string file = value;
            const std::string path = in_current_directory(file);
            if (ssi_insert_file(path, out, list, document) == -1) {
                log_unable_to_include(file, document);
                write_document_text(out, error_text);
            }
        } else if (name == "virtual") {
            std::string path = value;
            if (url_to_file_path(path) != translated_document) {
                log_unable_to_include(value, document);
                write_document_text(out, error_text);
            } else if (ssi_insert_file(path, out, list, document) == -1) {
                log_unable_to_include(path, document);
                write_document_text(out, error_text);
            }
        } else {
            log_unknown_parameter(name, "include", document);
            write_document_text(out, error_text);
        }
    }
}

// ---- echo -------------------------------------------------------------------

int ssi_echo(InputFile& in, ResponseStream& out, const std::string& document,
             const std::string& error_text, const VariableList& list) {
    std::string name, value;
    for (;;) {
        if (read_checked_param(in, out, "echo", document, error_text, name, value) != 0) return 1;
        if (name == end_of_directive) return 0;
        if (name != "var") {
            log_unknown_parameter(name, "echo", document);
            write_document_text(out, error_text);
            continue;
        }
        // A name ends at its entry's first "=", so a value holding one
        // names nothing.
        const std::string* found = nullptr;
        for (const std::string& entry : list) {
            if (value.find('=') != std::string::npos) break;
            if (entry.size() > value.size() && entry[value.size()] == '=' && entry.starts_with(value)) {
                found = &entry;
                break;
            }
        }
        // The values come from the request: escaped so that they stay text.
        if (found != nullptr)
            write_document_text(out, html_escape(std::string_view(*found).substr(value.size() + 1)));
        else
            write_document_text(out, "(none)");
    }
}

// ---- exec -------------------------------------------------------------------

void stop_command_process() {
    write_error_log("killing command process " + std::to_string(command_process_id));
    if (command_process_id > 0) kill_process_group(command_process_id);
}

int ssi_run_command(const std::string& command, const std::string& path_info,
                    const std::string& query_args, const VariableList& list, ResponseStream& out) {
    int pipe_ends[2];
    if (!make_pipe(pipe_ends, response_pipe_size))
        send_error_page(500, "quillsrv: could not create IPC pipe", out);

    ProgramStart start;
    start.path = shell_path;
    start.arguments = {"sh", "-c", command};
    start.environment = list;
    if (!path_info.empty()) {
        std::string escaped = path_info;
        shell_escape_in_place(escaped);
        std::string translated = escaped;
        url_to_file_path(translated);
        start.environment.push_back(make_env_str("PATH_INFO", escaped));
        start.environment.push_back(make_env_str("PATH_TRANSLATED", translated));
    }
    if (!query_args.empty()) {
        std::string unescaped = query_args;
        percent_decode_in_place(unescaped);
        shell_escape_in_place(unescaped);
        start.environment.push_back(make_env_str("QUERY_STRING", query_args));
        start.environment.push_back(make_env_str("QUERY_STRING_UNESCAPED", unescaped));
    }
    start.stdin_fd = 0;
    start.stdout_fd = pipe_ends[1];
    start.stderr_fd = error_log_handle() >= 0 ? script_error_pipe() : 2;

    const int pid = start_program(start);
    if (pid == -1) {
        const int error = last_error();
        close_handle(pipe_ends[0]);
        close_handle(pipe_ends[1]);
        write_error_log(std::string("exec of ") + shell_path + " failed, errno is " + std::to_string(error));
        return -1;
    }
    command_process_id = pid;
    // Our copy of the write end must go, or the output never ends.
    close_handle(pipe_ends[1]);
    relay_program_output(pipe_ends[0], out, stop_command_process);
    close_handle(pipe_ends[0]);
    return 0;
}

int ssi_run_cgi(const std::string& reference, const std::string& path_info,
                const std::string& query_args, const VariableList& list, ResponseStream& out) {
    std::string script = reference;
    make_canonical_path(script);  // also for a URL, before its translation
    const bool relative = script.empty() || script[0] != '/';
    if (relative) {
        script = in_current_directory(script);
    } else if (url_to_file_path(script) != translated_script) {
        return -1;
    }
    FileStatus status;
    if (stat_with_fallback(script, status) == -1) return -1;
    bool allowed = false;
    unsigned char options = 0;
    evaluate_access(script, status, method_get, allowed, options, out);
    if (!allowed || (relative && !(options & option_exec_cgi))) return -1;
    if (!symlinks_permitted(script, translation_base, options)) return -1;

    // The script's bytes add to the document's, so that the count is right
    // also when a time-out ends the process in the middle of the script. A
    // local redirect is served in place by the request's own routines,
    // which count their bytes from zero, and an nph- script counts none:
    // what the document sent before is added back then.
    const long long sent_before = request.bytes_sent > 0 ? request.bytes_sent : 0;
    std::string failure;
    // The document writes the request's one log line when it ends.
    hold_access_log(true);
    const RunResult result =
        run_cgi_script("GET", script, path_info, query_args, list, status, -1, out, failure);
    hold_access_log(false);
    if (request.bytes_sent < 0) request.bytes_sent = sent_before;
    else if (result == RunResult::internal_redirect) request.bytes_sent += sent_before;

    switch (result) {
    case RunResult::redirect: {
        stop_cgi_process();
        const std::string location = html_escape(request.location);
        // The location answered this script alone: a later script that
        // gives none must not be taken for a redirect to it.
        request.location.clear();
        write_document_text(out, "<A HREF=\"" + location + "\">" + location + "</A>");
        return 0;
    }
    case RunResult::start_failed:
        write_error_log(failure);
        return -1;
    case RunResult::done:
    case RunResult::internal_redirect:
        break;
    }
    return 0;
}

int ssi_exec(InputFile& in, ResponseStream& out, const std::string& document, const std::string& path_info,
             const std::string& query_args, const std::string& error_text, VariableList& list) {
    std::string name, value;
    for (;;) {
        if (read_checked_param(in, out, "exec", document, error_text, name, value) != 0) return 1;
        if (name == end_of_directive) return 0;
        if (name == "cmd") {
            if (ssi_run_command(value, path_info, query_args, list, out) == -1) {
                write_error_log("invalid command exec " + value + " in " + document);
                write_document_text(out, error_text);
            }
            enter_directory_of(document);
        } else if (name == "cgi") {
            if (ssi_run_cgi(value, path_info, query_args, list, out) == -1) {
                write_error_log("invalid CGI ref " + value + " in " + document);
                write_document_text(out, error_text);
            }
            enter_directory_of(document);
        } else {
            log_unknown_parameter(name, "exec", document);
            write_document_text(out, error_text);
        }
    }
}

// ---- config -----------------------------------------------------------------

namespace {

// Formats the document's date variables again with `time_format`.
void redo_date_variables(VariableList& list, const std::string& time_format) {
    const std::size_t at = document_times.date_index;
    if (at + 1 >= list.size()) return;
    list[at] = make_env_str("DATE_LOCAL", format_time(document_times.request_time, time_format, false));
    list[at + 1] = make_env_str("DATE_GMT", format_time(document_times.request_time, time_format, true));
    if (at + 2 < list.size() && list[at + 2].starts_with("LAST_MODIFIED"))
        list[at + 2] =
            make_env_str("LAST_MODIFIED", format_time(document_times.document_mtime, time_format, false));
}

}  // namespace

int ssi_config(InputFile& in, ResponseStream& out, const std::string& document, DirectiveState& state,
               VariableList& list) {
    std::string name, value;
    for (;;) {
        if (read_checked_param(in, out, "config", document, state.error_text, name, value) != 0) return 1;
        if (name == end_of_directive) return 0;
        if (name == "errmsg") {
            state.error_text = value;
        } else if (name == "timefmt") {
            state.time_format = value;
            redo_date_variables(list, state.time_format);
        } else if (name == "sizefmt") {
            if (value == "bytes") state.size_format = SizeFormat::bytes;
            else if (value == "abbrev") state.size_format = SizeFormat::abbrev;
        } else {
            log_unknown_parameter(name, "config", document);
            write_document_text(out, state.error_text);
        }
    }
}

// ---- fsize and flastmod -----------------------------------------------------

int ssi_locate_file(ResponseStream& out, const std::string& document, std::string_view directive,
                    std::string_view parameter, const std::string& value, FileStatus& status,
                    const std::string& error_text) {
    std::string path;
    if (parameter == "file") {
        std::string file = value;
        path = in_current_directory(file);
    } else if (parameter == "virtual") {
        path = value;
        if (url_to_file_path(path) != translated_document) {
            log_no_information(value, document);
            write_document_text(out, error_text);
            return -1;
        }
    } else {
        log_unknown_parameter(parameter, directive, document);
        write_document_text(out, error_text);
        return -1;
    }
    if (stat_with_fallback(path, status) == -1) {
        log_no_information(path, document);
        write_document_text(out, error_text);
        return -1;
    }
    return 0;
}

int ssi_fsize(InputFile& in, ResponseStream& out, const std::string& document,
              const std::string& error_text, SizeFormat size_format) {
    std::string name, value;
    for (;;) {
        if (read_checked_param(in, out, "fsize", document, error_text, name, value) != 0) return 1;
        if (name == end_of_directive) return 0;
        FileStatus status;
        if (ssi_locate_file(out, document, "fsize", name, value, status, error_text) != 0) continue;
        if (size_format == SizeFormat::abbrev)
            write_size_column(status.size, out);
        else
            write_document_text(out, size_with_separators(status.size));
    }
}

int ssi_flastmod(InputFile& in, ResponseStream& out, const std::string& document,
                 const std::string& error_text, const std::string& time_format) {
    std::string name, value;
    for (;;) {
        if (read_checked_param(in, out, "flastmod", document, error_text, name, value) != 0) return 1;
        if (name == end_of_directive) return 0;
        FileStatus status;
        if (ssi_locate_file(out, document, "flastmod", name, value, status, error_text) != 0) continue;
        write_document_text(out, format_time(status.modified, time_format, false));
    }
}

}  // namespace quillsrv

// Old-style scripts under an OldScriptAlias, for GET, HEAD and POST.
#include "cgi/old_scripts.h"

#include "access/access_check.h"
#include "cgi/cgi_environment.h"
#include "cgi/cgi_runner.h"
#include "cgi/script_entry.h"
#include "config/server_config.h"
#include "request/documents.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_headers.h"
#include "request/request_state.h"
#include "request/serve.h"
#include "server/alarm.h"
#include "server/connection.h"
#include "server/timeouts.h"
#include "util/paths.h"

namespace quillsrv {

namespace {

[[noreturn]] void refuse_script(int status, std::string path, ResponseStream& out) {
    file_path_to_url(path);
    send_error_page(status, path, out);
}

// Starts the script with `arguments` after its base name; its standard
// output is a new pipe whose read end is returned. The script runs in the
// server's current directory. A start that fails ends the request with the
// 500 page carrying "exec of <path> failed, errno is <n>".
int start_old_script(const std::string& path, std::vector<std::string> arguments, int stdin_fd,
                     std::string_view pipe_failure, ResponseStream& out) {
    int output[2];
    if (!make_pipe(output, script_pipe_size)) send_error_page(500, pipe_failure, out);
    ProgramStart start;
    start.path = path;
    start.arguments.emplace_back(script_base_name(path));
    for (std::string& argument : arguments) start.arguments.push_back(std::move(argument));
    start.environment = set_env_TARN();
    start.stdin_fd = stdin_fd;
    start.stdout_fd = output[1];
    start.stderr_fd = script_error_handle(false);
    int pid = start_program(start);
    int start_error = last_error();
    close_handle(output[1]);
    if (pid == -1)
        send_error_page(500, "exec of " + path + " failed, errno is " + std::to_string(start_error), out);
    cgi_process_id = pid;
    return output[0];
}

// The header block, then a redirect, a local redirect served in place (the
// process then ends), or the document header and the relayed body.
void answer_old_script(int fd, int socket, ResponseStream& out) {
    // A script answering with a complete URL alone is left running; with
    // other lines it is a redirect with a document, relayed as any answer.
    ScriptStream source(fd);
    if (scan_script_header(source, out) == ScriptHeader::redirect) send_error_page(302, request.location, out);
    if (request.location.starts_with('/')) {
        close_handle(fd);
        count_local_redirect(request.location, out);
        std::string path = request.location;
        request.location.clear();
        handle_get(socket, out, "GET", path, "");
        finish_and_exit(0);
    }
    relay_script_answer(source, out);
}

}  // namespace

void exec_get_TARN(std::string& path, const std::string& query_args, int socket, ResponseStream& out) {
    // The script is the shortest prefix that is a regular file.
    FileStatus status;
    std::string extra_path;
    const int slashes = count_slashes(path);
    bool found = false;
    for (int k = 1; k <= slashes + 1 && !found; ++k) {
        std::string prefix = path_up_to_slash(path, k);
        if (stat_with_fallback(prefix, status) == 0 && status.is_regular) {
            extra_path = path.substr(prefix.size());
            path = std::move(prefix);
            found = true;
        }
    }
    if (!found) {
        log_access_failure("script not found or unable to stat", path);
        refuse_script(404, path, out);
    }
    if (!file_is_executable(status)) {
        log_access_failure("file permissions deny server execution", path);
        refuse_script(403, path, out);
    }
    evaluate_access(path, status, method_get, request.access_allowed, request.dir_options, out);
    if (!request.access_allowed) refuse_script(403, path, out);
    check_symbolic_links(path, out);

    set_alarm_handler(send_timed_out);
    set_alarm(server_settings.timeout);
    std::vector<std::string> arguments;
    if (!extra_path.empty()) arguments.push_back(extra_path);
    // The query is passed as received: not decoded, not split at "+".
    if (!query_args.empty()) arguments.push_back(query_args);
    int source = start_old_script(path, std::move(arguments), 0, "could not open pipe", out);
    answer_old_script(source, socket, out);
}

void exec_post_TARN(std::string& path, const std::string& query_args, int socket, ResponseStream& out) {
    // No path information is split off: the path names the script.
    FileStatus status;
    if (stat_with_fallback(path, status) != 0) {
        int refusal = last_error_is_missing() ? 404 : 403;
        refuse_script(refusal, path, out);
    }
    evaluate_access(path, status, method_post, request.access_allowed, request.dir_options, out);
    if (!request.access_allowed) refuse_script(403, path, out);
    check_symbolic_links(path, out);

    // The script reads the body straight from the connection, which the
    // client may hold back until it has leave to send it.
    if (continue_expected()) send_continue(out);
    std::vector<std::string> arguments{std::to_string(request.content_length), query_args};
    int source = start_old_script(path, std::move(arguments), socket, "could not create IPC pipe", out);
    answer_old_script(source, socket, out);
}

}  // namespace quillsrv

// Serving a parsed document: its header, its variables, and the scan that
// hands each directive to its handler.
#include "parsed/parsed_document.h"

#include "config/server_config.h"
#include "parsed/include_directives.h"
#include "parsed/include_parser.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_state.h"
#include "request/serve.h"
#include "server/alarm.h"
#include "server/connection.h"
#include "server/platform.h"
#include "server/timeouts.h"
#include "util/paths.h"
#include "util/time_format.h"

namespace quillsrv {

DocumentTimes document_times;

namespace {

int scan_depth = 0;
// True while a parsed document is being served.
bool serving_document = false;

struct Scan {
    InputFile& in;
    ResponseStream& out;
    const std::string& path;
    const std::string& path_info;
    const std::string& query_args;
    VariableList& list;
    DirectiveState state;
};

struct DirectiveEntry {
    std::string_view name;
    int (*run)(Scan&);
};

// exec is looked up here too; the no-exec restriction is judged before.
constexpr DirectiveEntry directive_table[] = {
    {"include", [](Scan& s) { return ssi_include(s.in, s.out, s.path, s.list, s.state.error_text); }},
    {"echo", [](Scan& s) { return ssi_echo(s.in, s.out, s.path, s.state.error_text, s.list); }},
    {"exec",
     [](Scan& s) {
         return ssi_exec(s.in, s.out, s.path, s.path_info, s.query_args, s.state.error_text, s.list);
     }},
    {"config", [](Scan& s) { return ssi_config(s.in, s.out, s.path, s.state, s.list); }},
    {"fsize",
     [](Scan& s) { return ssi_fsize(s.in, s.out, s.path, s.state.error_text, s.state.size_format); }},
    {"flastmod",
     [](Scan& s) { return ssi_flastmod(s.in, s.out, s.path, s.state.error_text, s.state.time_format); }},
};

// Logs `message`, writes the error text in the directive's place and skips
// to its end. 1 when the document ended first.
int refuse_directive(Scan& scan, const std::string& message) {
    write_error_log(message);
    write_document_text(scan.out, scan.state.error_text);
    return copy_until_marker(scan.in, directive_end, nullptr);
}

}  // namespace

int include_depth() { return scan_depth; }

namespace {
// Only a process serving a connection has a client to lose; sending ends
// once the client is known to have gone.
bool still_sending() { return connection.pump_running || connection.pipe_read >= 0; }
}  // namespace

bool client_has_gone(ResponseStream& out) {
    if (!still_sending()) return false;
    switch (socket_peer_state(connection.client_socket)) {
    case PeerState::gone:
        return true;
    case PeerState::done_sending:
        // A client may end its sending side after its request and wait for
        // the whole answer; one that has closed looks the same until a send
        // draws its reset. What the document has written is handed on at
        // once, and sent at once where no pump does it, so that such a reset
        // comes back soon once sending has begun.
        stream_flush(out);
        pump_before_waiting();
        return out.failed || !still_sending();
    case PeerState::open:
        break;
    }
    return false;
}

void arm_document_alarm() {
    if (!serving_document) return;
    request.send_timeout_hook = nullptr;
    set_alarm_handler(send_timed_out);
    set_alarm(server_settings.timeout);
}

VariableList add_include_vars(VariableList list, const std::string& path, std::string_view time_format) {
    // Dropped here already, so that the date variables stay where
    // date_index says once add_common_vars has taken the list.
    drop_proxy_variable(list);
    list.reserve(list.size() + 5);
    document_times.date_index = list.size();
    document_times.request_time = std::time(nullptr);
    list.push_back(make_env_str("DATE_LOCAL", format_time(document_times.request_time, time_format, false)));
    list.push_back(make_env_str("DATE_GMT", format_time(document_times.request_time, time_format, true)));
    FileStatus status;
    if (stat_with_fallback(path, status) == 0) {
        document_times.document_mtime = status.modified;
        list.push_back(make_env_str("LAST_MODIFIED", format_time(status.modified, time_format, false)));
    }
    std::string url = path;
    file_path_to_url(url);
    const std::size_t slash = url.rfind('/');
    list.push_back(make_env_str("DOCUMENT_URI", url));
    list.push_back(make_env_str("DOCUMENT_NAME", slash == std::string::npos ? url : url.substr(slash + 1)));
    return list;
}

void expand_directives(const std::string& path, InputFile& in, ResponseStream& out,
                       const std::string& path_info, const std::string& query_args, VariableList& list,
                       bool no_exec) {
    ++scan_depth;
    Scan scan{in, out, path, path_info, query_args, list, DirectiveState{}};
    enter_directory_of(path);
    std::string name;
    while (copy_until_marker(in, directive_start, &out) == 0) {
        if (read_directive_name(in, name) != 0) break;
        int result = -1;
        if (name == "exec" && no_exec) {
            result = refuse_directive(scan, "quillsrv: exec used but not allowed in " + path);
        } else {
            for (const DirectiveEntry& entry : directive_table) {
                if (entry.name == name) {
                    result = entry.run(scan);
                    break;
                }
            }
            if (result == -1)
                result = refuse_directive(scan, "quillsrv: unknown directive " + name + " in parsed doc " + path);
        }
        // Block copies disarm the alarm when they end.
        arm_document_alarm();
        if (result != 0) {
            write_error_log("quillsrv: premature EOF in parsed file " + path);
            break;
        }
        // The client has gone: nothing more would reach it. A document that
        // writes nothing (errmsg "" and failing directives) never sees a
        // failed write, so the connection itself is asked too.
        if (out.failed || client_has_gone(out)) break;
    }
    close_input(in);
    --scan_depth;
}

void serve_parsed_document(const std::string& path, ResponseStream& out, const std::string& path_info,
                           const std::string& query_args, bool no_exec) {
    const int fd = open_file_with_fallback(path);
    if (fd == -1) deny_path(403, "file permissions deny server access", path, out);
    request.content_type = "text/html";
    // Generated text: whatever length the request or the file had, the
    // answer carries none.
    request.content_length = -1;
    if (!request.simple_request) send_document_headers(out);
    if (request.header_only) {
        close_handle(fd);
        return;
    }
    stream_flush(out);
    // Pages and scripts met from here on add only their bodies.
    request.simple_request = true;

    // A script's local redirect may serve another parsed document inside
    // this one: it has date variables of its own, and our times come back
    // after it.
    const DocumentTimes outer_times = document_times;
    const bool outer_serving = serving_document;
    if (!outer_serving) reset_include_count();
    serving_document = true;
    arm_document_alarm();

    VariableList list = add_common_vars(add_include_vars(request.header_env, path, default_time_format));
    InputFile in;
    attach_input(in, fd);
    expand_directives(path, in, out, path_info, query_args, list, no_exec);
    arm_document_alarm();
    stream_flush(out);

    document_times = outer_times;
    serving_document = outer_serving;
    if (!outer_serving) {
        set_alarm(0);
        set_alarm_handler(nullptr);
    }
}

}  // namespace quillsrv

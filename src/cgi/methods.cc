// POST, PUT and DELETE: the server changes no document itself, so each of
// them ends in a script or in a refusal.
#include <string>
#include <string_view>

#include "cgi/cgi_runner.h"
#include "cgi/old_scripts.h"
#include "cgi/script_entry.h"
#include "config/mime_types.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_state.h"
#include "request/serve.h"
#include "util/paths.h"

namespace quillsrv {

namespace {

// Looks among the leading parts of a missing path for a CGI-type regular
// file, longest first, and runs it with the rest of the path as its path
// information. A CGI-type prefix that exists but is no regular file ends
// the search. True when a script ran.
bool find_script_prefix(const std::string& method, std::string& path, const std::string& query_args, int socket,
                        ResponseStream& out) {
    const std::string request_type = request.content_type;
    for (int n = count_slashes(path); n >= 1; --n) {
        std::string prefix = path_up_to_slash(path, n);
        find_file_type(prefix, false);
        if (request.content_type != cgi_type) continue;
        FileStatus status;
        if (stat_with_fallback(prefix, status) != 0) continue;
        if (!status.is_regular) return false;
        std::string path_info = path.substr(prefix.size());
        path = std::move(prefix);
        request.content_type = request_type;
        send_cgi(method, path, path_info, query_args, status, socket, out);
        return true;
    }
    return false;
}

// The three methods on a file of the document tree: only a CGI-type file
// (or one among the path's prefixes) can take them.
void body_method_on_document(const std::string& method, std::string& path, const std::string& query_args,
                             int socket, ResponseStream& out) {
    // The script's CONTENT_TYPE is the request's, not the file's type.
    const std::string request_type = request.content_type;
    FileStatus status;
    // DELETE names the file exactly: no retry under another form of the name.
    int found = method == "DELETE" ? file_status(path, status) : stat_with_fallback(path, status);
    if (found != 0) {
        bool missing = last_error_is_missing();
        if (find_script_prefix(method, path, query_args, socket, out)) return;
        if (missing) deny_path(404, "file does not exist", path, out);
        deny_path(403, "file permissions deny server access", path, out);
    }
    find_file_type(path, false);
    if (request.content_type != cgi_type) send_error_page(501, method + " to non-script", out);
    request.content_type = request_type;
    send_cgi(method, path, "", query_args, status, socket, out);
}

void serve_body_method(const std::string& method, std::string& url_path, const std::string& query_args,
                       int socket, ResponseStream& out) {
    const int kind = url_to_file_path(url_path);
    if (kind == translated_document || kind == translated_script || kind == translated_old_script)
        refuse_access_file(url_path, out);
    switch (kind) {
    case translated_redirect:
        send_error_page(302, url_path, out);
    case translated_document:
        body_method_on_document(method, url_path, query_args, socket, out);
        return;
    case translated_old_script:
        if (method != "POST") send_error_page(501, "TARN script exeuction of delete", out);
        exec_post_TARN(url_path, query_args, socket, out);
        return;
    case translated_script:
        exec_cgi_script(method, url_path, query_args, socket, out);
        return;
    case translated_refused:
        send_error_page(403, url_path, out);
    default:
        send_error_page(400, "Request URL too long.", out);
    }
}

}  // namespace

void serve_post(std::string& url_path, const std::string& query_args, int socket, ResponseStream& out) {
    serve_body_method("POST", url_path, query_args, socket, out);
}

void serve_put(std::string& url_path, const std::string& query_args, int socket, ResponseStream& out) {
    serve_body_method("PUT", url_path, query_args, socket, out);
}

void serve_delete(std::string& url_path, const std::string& query_args, int socket, ResponseStream& out) {
    serve_body_method("DELETE", url_path, query_args, socket, out);
}

}  // namespace quillsrv

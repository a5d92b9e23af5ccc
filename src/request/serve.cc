// GET and HEAD: name translation, then a document, a directory listing, an
// index file, a script or a parsed document.
#include "request/serve.h"

#include "cgi/script_entry.h"
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "listing/directory_listing.h"
#include "request/documents.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_state.h"
#include "util/connection_identity.h"
#include "util/escaping.h"
#include "util/paths.h"

namespace quillsrv {

// Answers GET and HEAD by turning the URL into a file path and handing it to the sender that fits
// what is found there. handle_get picks the route from the kind of translation; serve_path
// examines the file system, splits off extra path information, has the request admitted and
// chooses script, listing, index or file. The type travels in the shared request record, so each
// test of it must follow find_file_type for the same path. Refusals go through deny_path, which
// logs the file path before turning its copy into a URL, and never returns.
void deny_path(int status, std::string_view reason, std::string path, ResponseStream& out) {
    log_access_failure(reason, path);
    file_path_to_url(path);
    send_error_page(status, path, out);
}

void refuse_access_file(const std::string& path, ResponseStream& out) {
    const std::string& name = resource_settings.access_file_name;
    // Every path ends with an empty name, so without this return any path ending in '/' would be
    // refused below.
    if (name.empty() || !path.ends_with(name)) return;
    // Only a whole last segment counts: with the name ".acc", "/a/.acc" is refused since index 7 -
    // 4 - 1 = 2 holds '/', while "/a/x.acc" passes.
    if (path.size() == name.size() || path[path.size() - name.size() - 1] == '/')
        deny_path(403, "access file", path, out);
}

void handle_get(int socket, ResponseStream& out, const std::string& method, std::string& url_path,
                const std::string& query_args) {
    if (request.simple_request && request.header_only) {
        // HTTP/0.9 knows no header-only answer, so the flag is dropped before the error page goes
        // out.
        request.header_only = false;
        send_error_page(400, "Invalid HTTP/0.9 method.", out);
    }
    const int kind = url_to_file_path(url_path);
    if (kind == translated_document || kind == translated_script || kind == translated_old_script)
        refuse_access_file(url_path, out);
    // The cases without a break rely on send_error_page not returning.
    switch (kind) {
    case translated_redirect:
        send_error_page(302, url_path, out);
    case translated_document:
        serve_path(url_path, query_args, socket, out);
        break;
    case translated_old_script:
        exec_get_TARN(url_path, query_args, socket, out);
        break;
    case translated_script:
        exec_cgi_script(method, url_path, query_args, socket, out);
        break;
    case translated_refused:
        send_error_page(403, url_path, out);
    default:
        send_error_page(400, "Request URL too long.", out);
    }
}

void serve_path(std::string& path, const std::string& query_args, int socket, ResponseStream& out) {
    std::string path_info;
    FileStatus status;
    bool found = stat_with_fallback(path, status) == 0;
    if (!found) {
        // The path may name a script or a parsed document followed by
        // extra path information: try its leading parts, longest first.
        int missing_error = last_error();
        for (int n = count_slashes(path); n >= 1 && !found; --n) {
            std::string prefix = path_up_to_slash(path, n);
            find_file_type(prefix, false);
            const bool script = request.content_type == cgi_type;
            if (!script && request.content_type != parsed_type) continue;
            FileStatus prefix_status;
            if (stat_with_fallback(prefix, prefix_status) != 0) {
                // Prefixes get shorter, so the shortest typed one that could not be examined
                // decides between 404 and 403.
                missing_error = last_error();
                continue;
            }
            // A script type on something other than a regular file ends the search, and the saved
            // error is answered.
            if (script && !prefix_status.is_regular) break;
            // Must precede the assignment to path, whose tail beyond the prefix is the extra
            // information.
            path_info = path.substr(prefix.size());
            path = prefix;
            if (script) {
                send_cgi("GET", path, path_info, query_args, prefix_status, socket, out);
                return;
            }
            status = prefix_status;
            found = true;
        }
        if (!found) {
            set_last_error(missing_error);
            if (last_error_is_missing()) deny_path(404, "file does not exist", path, out);
            deny_path(403, "file permissions deny server access", path, out);
        }
    } else {
        find_file_type(path, false);
        if (status.is_regular && request.content_type == cgi_type) {
            send_cgi("GET", path, path_info, query_args, status, socket, out);
            return;
        }
    }

    // Regular files already typed as scripts have left through send_cgi by now.
    admit_request(path, status, method_get, 0, out);
    // The type is decided again now that the request's access files have
    // been read: one of them may have made the file a script ('AddType
    // application/x-httpd-cgi .pl'), and a script's source is never sent.
    if (status.is_regular) {
        find_file_type(path, false);
        if (request.content_type == cgi_type) {
            send_cgi("GET", path, path_info, query_args, status, socket, out);
            return;
        }
    }

    if (status.is_directory) {
        // Without the final slash a browser would resolve "a.html" in "/docs" to "/a.html" rather
        // than "/docs/a.html", hence the redirect.
        if (path.empty() || path.back() != '/') {
            std::string url = copy_with_trailing_slash(path);
            file_path_to_url(url);
            url = construct_url(url);
            percent_encode_in_place(url);
            send_error_page(302, url, out);
        }
        std::string index = join_path(path, resource_settings.directory_index);
        FileStatus index_status;
        if (stat_with_fallback(index, index_status) != 0) {
            if (request.dir_options & option_indexes) {
                index_directory(path, out);
                return;
            }
            deny_path(403, "file permissions deny server access", path, out);
        }
        // Admission saw only the directory's path, so the index file's links and type are settled
        // here.
        check_symbolic_links(index, out);
        find_file_type(index, false);
        if (request.content_type == cgi_type) {
            send_cgi("GET", index, path_info, query_args, index_status, socket, out);
            return;
        }
        send_file(index, out, index_status, path_info, query_args);
        return;
    }
    if (status.is_regular) {
        send_file(path, out, status, path_info, query_args);
        return;
    }
    // Reached by what is neither directory nor regular file, such as a FIFO.
    deny_path(403, "improper file type", path, out);
}

}  // namespace quillsrv

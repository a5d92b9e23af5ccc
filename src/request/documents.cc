// Static document delivery.
#include "request/documents.h"

#include "access/access_check.h"
#include "access/symlinks.h"
#include "cgi/relay_stream.h"
#include "config/mime_types.h"
#include "parsed/parsed_document.h"
#include "request/byte_ranges.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_headers.h"
#include "request/request_state.h"
#include "request/serve.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/time_format.h"

namespace quillsrv {

namespace {
// The part of a document that a GET asks for by its Range header. HEAD
// ignores it, and an If-range that is not the document's own Last-modified
// text asks for the whole document (the client's part may be of another
// version).
RangeChoice requested_range(long long size, ByteRange& part) {
    if (request.header_only) return RangeChoice::whole;
    const char* range = request_header_value("Range");
    if (range == nullptr) return RangeChoice::whole;
    const char* if_range = request_header_value("If-range");
    if (if_range != nullptr && trimmed(if_range) != request.last_modified) return RangeChoice::whole;
    return choose_byte_range(range, size, part);
}
}  // namespace

void set_last_modified(std::time_t modified, ResponseStream& out) {
    request.last_modified = http_date(modified);
    if (request.if_modified_since.empty()) return;
    std::tm file_time{};
    gmtime_r(&modified, &file_time);
    if (not_modified_since(file_time, request.if_modified_since)) send_error_page(304, "", out);
}

void check_symbolic_links(const std::string& path, ResponseStream& out) {
    if (!symlinks_permitted(path, translation_base, request.dir_options))
        deny_path(403, "symbolic link not allowed", path, out);
}

void admit_request(const std::string& path, const FileStatus& status, int method, unsigned char required,
                   ResponseStream& out) {
    evaluate_access(path, status, method, request.access_allowed, request.dir_options, out);
    if (!request.access_allowed || (request.dir_options & required) != required)
        deny_path(403, "client denied by server configuration", path, out);
    check_symbolic_links(path, out);
}

void send_file(const std::string& path, ResponseStream& out, const FileStatus& status,
               const std::string& path_info, const std::string& query_args) {
    request.content_encoding.clear();
    find_file_type(path, true);
    // Only a regular file can be sent: a directory or a pipe named like an
    // index file would open here as well (a pipe waiting for a writer for
    // ever), so it is refused as a file that cannot be opened.
    if (!status.is_regular) deny_path(403, "file permissions deny server access", path, out);
    if ((request.dir_options & option_includes) && request.content_encoding.empty() &&
        request.content_type == parsed_type) {
        request.status = 200;
        request.bytes_sent = 0;
        serve_parsed_document(path, out, path_info, query_args, (request.dir_options & option_no_exec) != 0);
        write_access_log();
        return;
    }
    int fd = open_file_with_fallback(path);
    if (fd == -1) deny_path(403, "file permissions deny server access", path, out);
    request.status = 200;
    ByteRange part;
    RangeChoice range = RangeChoice::whole;
    if (!request.simple_request) {
        request.content_length = status.size;
        // A current copy answers 304 before any range is looked at.
        set_last_modified(status.modified, out);
        range = requested_range(status.size, part);
        const std::string size = std::to_string(status.size);
        if (range == RangeChoice::beyond_end) {
            request.content_range = "bytes */" + size;
            std::string url = path;
            file_path_to_url(url);
            send_error_page(416, url, out);
        }
        if (range == RangeChoice::part) {
            request.status = 206;
            request.status_line = "206 Partial Content";
            request.content_range =
                "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" + size;
            request.content_length = part.last - part.first + 1;
        }
        send_document_headers(out);
    }
    // Counted from here, so that a 304 answer logs no byte count.
    request.bytes_sent = 0;
    if (!request.header_only) {
        if (range == RangeChoice::part)
            relay_file_part(fd, part.first, part.last - part.first + 1, out);
        else
            relay_stream(fd, out, nullptr);
    }
    write_access_log();
    close_handle(fd);
}

}  // namespace quillsrv

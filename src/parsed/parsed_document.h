// Parsed documents: HTML with include directives expanded while it is sent.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "cgi/cgi_environment.h"
#include "server/response_stream.h"
#include "util/config_line.h"

namespace quillsrv {

// The times behind the document's date variables, kept so that config
// timefmt can redo them.
struct DocumentTimes {
    std::time_t request_time = 0;
    std::time_t document_mtime = 0;
    // Where DATE_LOCAL stands in the document's list; DATE_GMT follows, then
    // LAST_MODIFIED when the document's status could be read.
    std::size_t date_index = 0;
};
extern DocumentTimes document_times;

// Parsed documents included in one another are scanned at most this many
// deep; a deeper include is refused with the error text.
constexpr int max_include_depth = 16;

// Sends the parsed document `path` as text/html without a length line; the
// caller has set status 200 and bytes_sent 0 and writes the log line after.
// A document that cannot be opened ends the process with a 403 page. From
// the header on the request counts as a simple request, so that pages and
// scripts met later add only their bodies.
void serve_parsed_document(const std::string& path, ResponseStream& out, const std::string& path_info,
                           const std::string& query_args, bool no_exec);

// Appends DATE_LOCAL, DATE_GMT (formatted with `time_format`), LAST_MODIFIED
// (when the document's status can be read), DOCUMENT_URI and DOCUMENT_NAME
// to `list` and records their times in document_times. HTTP_PROXY is
// dropped from `list` first (drop_proxy_variable).
VariableList add_include_vars(VariableList list, const std::string& path, std::string_view time_format);

// Scans the open document `in`, copying its text to `out` and running each
// directive with `list`; the document's directory is the current directory
// meanwhile. Stops at the end of the document or at the first directive that
// breaks off, and closes `in` in both cases.
void expand_directives(const std::string& path, InputFile& in, ResponseStream& out,
                       const std::string& path_info, const std::string& query_args, VariableList& list,
                       bool no_exec);

// How many scans of expand_directives are running (0 outside a document).
int include_depth();

// While a parsed document is being served, arms the alarm with the time-out
// and send_timed_out, so that the next write waits at most that long for a
// client that has stopped reading; a client that keeps reading is never cut
// off. Does nothing outside a served document.
void arm_document_alarm();

}  // namespace quillsrv

// Parsed documents: HTML with include directives expanded while it is sent.
#pragma once

#include <string>

#include "server/response_stream.h"

namespace quillsrv {

// Sends the parsed document `path` as text/html without a length line; the
// caller has set status 200 and bytes_sent 0 and writes the log line after.
void serve_parsed_document(const std::string& path, ResponseStream& out, const std::string& path_info,
                           const std::string& query_args, bool no_exec);

}  // namespace quillsrv

// Sending a regular file: its header block, a 304 when the client's copy is
// current, then its bytes unchanged.
#pragma once

#include <ctime>
#include <string>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// Answers GET or HEAD for a file (or hands a parsed document to the include
// processor); returns after the transfer-log line is written.
void send_file(const std::string& path, ResponseStream& out, const FileStatus& status,
               const std::string& path_info, const std::string& query_args);
// Fills last_modified and answers 304 when the request's If-modified-since
// date is not older than the file.
void set_last_modified(std::time_t modified, ResponseStream& out);
// Refuses a path that passes through a symbolic link the directory's
// options do not allow (403, "symbolic link not allowed").
void check_symbolic_links(const std::string& path, ResponseStream& out);
// The access check of a request for `path` with method index `method`:
// fills access_allowed and dir_options, refuses with 403 "client denied by
// server configuration" when access is refused or an option of `required`
// is missing, then applies the symbolic-link options.
void admit_request(const std::string& path, const FileStatus& status, int method, unsigned char required,
                   ResponseStream& out);

}  // namespace quillsrv

// Old-style scripts: a five-entry environment and the request's data as
// arguments; a POST script reads its body from the connection itself.
#pragma once

#include <string>

#include "server/response_stream.h"

namespace quillsrv {

// POST to a URL translated through an OldScriptAlias. `path` must name the
// script itself (404 or 403 otherwise). The script gets the request's
// Content-length ("-1" without one) and the query string as its arguments
// and the client connection as its standard input. Answers, or ends the
// process with an error or redirect page.
void exec_post_TARN(std::string& path, const std::string& query_args, int socket, ResponseStream& out);

}  // namespace quillsrv

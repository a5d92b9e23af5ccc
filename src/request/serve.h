// GET and HEAD: translating the URL and serving what it names.
#pragma once

#include <string>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// GET and HEAD after the request is parsed; also the target of a script's
// local redirect. `url_path` is translated in place.
void handle_get(int socket, ResponseStream& out, const std::string& method,
                std::string& url_path, const std::string& query_args);
// Serves a translated file-system path: a document, a directory, a script
// or a parsed document found among its prefixes.
void serve_path(std::string& path, const std::string& query_args, int socket, ResponseStream& out);
// Runs a CGI-type file of the document tree where execCGI allows it.
void send_cgi(const std::string& method, std::string& path, const std::string& path_info,
              const std::string& query_args, const FileStatus& status, int socket,
              ResponseStream& out);
// Refuses (403, reason "access file") a translated path whose last segment
// is the per-directory access file's name: its rules, and the paths of the
// password files they name, are not for clients.
void refuse_access_file(const std::string& path, ResponseStream& out);
// "Deny with reason": logs the reason for `path`, turns it into its URL and
// answers with `status` (403 or 404).
[[noreturn]] void deny_path(int status, std::string_view reason, std::string path, ResponseStream& out);

}  // namespace quillsrv

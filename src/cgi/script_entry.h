// The entries of the CGI subsystem that request dispatch calls.
#pragma once

#include <string>

#include "server/response_stream.h"

namespace quillsrv {

// A URL translated through a ScriptAlias: finds the script among the path's
// prefixes and runs it for `method`.
void exec_cgi_script(const std::string& method, std::string& path, const std::string& query_args,
                     int socket, ResponseStream& out);
// A URL translated through an OldScriptAlias (GET and HEAD).
void exec_get_TARN(std::string& path, const std::string& query_args, int socket, ResponseStream& out);
// POST, PUT and DELETE of a decoded URL path.
void serve_post(std::string& url_path, const std::string& query_args, int socket, ResponseStream& out);
void serve_put(std::string& url_path, const std::string& query_args, int socket, ResponseStream& out);
void serve_delete(std::string& url_path, const std::string& query_args, int socket, ResponseStream& out);

}  // namespace quillsrv

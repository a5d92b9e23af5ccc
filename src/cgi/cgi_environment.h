// The environment of a script: lists of "NAME=value" strings that become the
// child's whole environment. Builders take a list over and return it
// extended, in the order the script sees the variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillsrv {

using VariableList = std::vector<std::string>;

// "name=value": the name, one "=", the value byte for byte (an empty value
// gives "name=").
std::string make_env_str(std::string_view name, std::string_view value);

// Removes HTTP_PROXY from `list`: a client must not choose the proxy of a
// script's own outgoing requests.
void drop_proxy_variable(VariableList& list);

// The request-header variables of `list` (request.header_env, or a list that
// starts with them) followed by the server and connection variables:
//   PATH SERVER_SOFTWARE SERVER_NAME SERVER_PORT REMOTE_HOST REMOTE_ADDR
//   [REMOTE_USER] [AUTH_TYPE] [REMOTE_IDENT]
// HTTP_PROXY is dropped from the list (drop_proxy_variable).
VariableList add_common_vars(VariableList list);

// Appends the request and script variables:
//   GATEWAY_INTERFACE SERVER_PROTOCOL REQUEST_METHOD SCRIPT_NAME
//   [PATH_INFO PATH_TRANSLATED] QUERY_STRING [CONTENT_TYPE CONTENT_LENGTH]
// SCRIPT_NAME is the script path turned back into its URL, PATH_TRANSLATED
// the path information translated as a request's URL path would be.
// `feed_flag` becomes true exactly for "POST" and "PUT", the methods that
// carry a body and the two content variables. Reads request.content_type
// and request.content_length at the moment of the call.
VariableList add_cgi_vars(VariableList list, std::string_view method, const std::string& script_path,
                          const std::string& path_info, std::string_view query_args, bool& feed_flag);

// Appends the variables that CGI applications and their runtimes rely on:
//   SCRIPT_FILENAME  `script_file`, the script's absolute file path
//   REQUEST_URI      the URL word of the request line, query included
//   DOCUMENT_ROOT    the DocumentRoot setting
//   REDIRECT_STATUS  "200" (PHP runs a script only with it set)
VariableList add_application_vars(VariableList list, std::string_view script_file);

// The five-entry environment of an old-style script:
//   PATH DOCUMENT_ROOT SERVER_ROOT REMOTE_HOST SERVER_NAME
// where SERVER_NAME is "<server name>:<port>" and that entry, name and "="
// included, is cut to 255 characters.
VariableList set_env_TARN();

}  // namespace quillsrv

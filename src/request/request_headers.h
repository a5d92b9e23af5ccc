// The header lines of a full request.
#pragma once

#include <string>
#include <string_view>

#include "server/response_stream.h"

namespace quillsrv {

// A request carries at most this many header lines.
constexpr int header_line_limit = 200;

// Reads the header lines up to the empty line: Content-type, Authorization,
// Content-length and If-modified-since go into the request record, every
// other header (and If-modified-since) into header_env as HTTP_ entries;
// a Transfer-encoding other than identity sets transfer_coded. Ends the
// request with 400 after 200 lines, or at a line longer than
// max_header_line_length.
void get_mime_headers(int socket, ResponseStream& out);
// Appends `value` to an existing entry of `env_name` ("a, b"); false when
// there is none.
bool merge_header(std::string_view env_name, std::string_view value);
// "HTTP_" + the name with "-" as "_" and letters upper-cased.
std::string header_to_env_name(std::string_view name);

}  // namespace quillsrv

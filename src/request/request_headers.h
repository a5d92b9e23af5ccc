// The header lines of a full request.
#pragma once

#include <string>
#include <string_view>

#include "request/request_reader.h"
#include "server/response_stream.h"

namespace quillsrv {

// A request carries at most this many header lines.
constexpr int header_line_limit = 200;

// Reads the header lines up to the empty line, first from what `head` (the
// buffer the request line was read with) holds: Content-type, Authorization,
// Content-length and If-modified-since go into the request record, every
// other header (and If-modified-since) into header_env as HTTP_ entries;
// a Transfer-encoding other than identity sets transfer_coded. Ends the
// request with 400 after 200 lines, or at a line longer than
// max_header_line_length.
void get_mime_headers(int socket, LineBuffer& head, ResponseStream& out);
// Appends `value` to an existing entry of `env_name` ("a, b"); false when
// there is none.
bool merge_header(std::string_view env_name, std::string_view value);
// "HTTP_" + the name with "-" as "_" and letters upper-cased.
std::string header_to_env_name(std::string_view name);
// The value of a request header that header_env holds, by the header's
// name in any case (repeated headers merged); nullptr when there is none.
const char* request_header_value(std::string_view name);
// True when the client waits for the interim answer "100 Continue" before
// it sends its body: a request of HTTP/1.1 or later with the header
// "Expect: 100-continue". The expectation of an HTTP/1.0 request, and any
// other expectation, is ignored.
bool continue_expected();

}  // namespace quillsrv

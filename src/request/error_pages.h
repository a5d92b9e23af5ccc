// Status lines, header blocks and the complete error, redirect and
// not-modified pages. send_error_page is the one way a request ends early.
#pragma once

#include <string_view>

#include "server/response_stream.h"

namespace quillsrv {

// The status code callers pass when an allocation failed.
constexpr int out_of_memory = 6992;
constexpr const char* server_software = "QUILLSRV 1.04";
// Contact address on the 501 page (a build setting).
constexpr const char* contact_address = "quillsrv@localhost";

// Every status line and header line the server writes, and the empty line
// that ends a header block, end with CR LF.
// "Date:", "Server:" and "MIME-version:" lines.
void send_standard_headers(ResponseStream& out);
// "HTTP/1.0 <text>" and the standard lines.
void send_status_line(ResponseStream& out, std::string_view text);
// The interim answer "HTTP/1.0 100 Continue" and its empty line, sent at
// once: the client may send its body now.
void send_continue(ResponseStream& out);
// The header block of a document answer (sets status and status_line);
// extra_headers are complete lines, each ending with CR LF.
void send_document_headers(ResponseStream& out);
void begin_error_page(ResponseStream& out, std::string_view title);
void write_page_title(ResponseStream& out, std::string_view title);
// The body of the 302 page for `location`, up to its closing "</BODY>".
std::string moved_page_body(std::string_view location);
// The standard reason text of a status code ("Not Found" for 404), or
// empty for a code without one.
std::string_view reason_phrase(int status);
// The 500 answer of a process that could not read its configuration: it
// names no file and needs no setting, and it is written whole, headers
// included, since no request line has been read.
void write_configuration_error_page(ResponseStream& out);
// Writes the page for `status`, logs, finishes the connection and ends the
// process with status 1.
[[noreturn]] void send_error_page(int status, std::string_view detail, ResponseStream& out);
// As send_error_page, and runs `after` once the connection is finished
// (the client has the whole page) and before the process ends.
[[noreturn]] void send_error_page_then(int status, std::string_view detail, ResponseStream& out,
                                       void (*after)());

}  // namespace quillsrv

// Status lines, header blocks and the error, redirect and not-modified
// pages. Every line of a header block ends with CR LF; page bodies keep
// their single line feeds.
#include "request/error_pages.h"

#include <ctime>

#include "config/server_config.h"
#include "request/logs.h"
#include "request/request_state.h"
#include "server/connection.h"
#include "util/escaping.h"
#include "util/time_format.h"

namespace quillsrv {

namespace {
// A Location value never carries a control byte into the header block.
std::string header_safe(std::string_view value) {
    std::string text(value);
    // The encoding works in place, hence the copy. A CR LF left in the value would end its header
    // line early and let the rest pass as a header of its own. The 401 challenge goes through here
    // as well.
    encode_control_characters(text);
    return text;
}

// Page text after the header block. While the request keeps a byte count
// (the page follows a body it cuts short, or stands in for a script's), the
// page adds to it like any other body; a page that is the whole answer
// keeps none.
void write_page_text(ResponseStream& out, std::string_view text) {
    // -1 means that no count is kept, and write_access_log then prints "-". With a count of 500, a
    // page text of 40 bytes makes it 540.
    if (request.bytes_sent != -1) request.bytes_sent += static_cast<long long>(text.size());
    stream_write(out, text);
}
}  // namespace

// Leaves the header block open: the caller adds its own lines, if it has some, and then the empty
// line that ends the block.
void send_standard_headers(ResponseStream& out) {
    std::string text = "Date: " + http_date(std::time(nullptr)) + "\r\n";
    text += "Server: ";
    text += server_software;
    text += "\r\nMIME-version: 1.0\r\n";
    stream_write(out, text);
}

// The text must hold code and reason together, since it is sent as it stands: "404 Not Found"
// becomes "HTTP/1.0 404 Not Found". The block is still open afterwards, so even an answer without
// further headers has to write the empty line, as the 304 case does.
void send_status_line(ResponseStream& out, std::string_view text) {
    std::string line = "HTTP/1.0 ";
    line.append(text);
    line += "\r\n";
    stream_write(out, line);
    send_standard_headers(out);
}

void send_continue(ResponseStream& out) {
    stream_write(out, "HTTP/1.0 100 Continue\r\n\r\n");
    // A client may hold its body back until it sees this answer. Left in the stream's buffer, it
    // would have both sides waiting for each other.
    stream_flush(out);
}

void send_document_headers(ResponseStream& out) {
    // A status line set earlier wins, and request.status then keeps the value it already has.
    // Without one, a location alone turns the answer into a 302.
    if (!request.status_line) {
        if (!request.location.empty()) {
            // The transfer log prints the number and the client gets the text, so both are set
            // together.
            request.status = 302;
            request.status_line = "302 Found";
        } else {
            request.status = 200;
            request.status_line = "200 OK";
        }
    }
    send_status_line(out, *request.status_line);
    std::string text;
    if (!request.content_type.empty()) text += "Content-type: " + request.content_type + "\r\n";
    if (!request.last_modified.empty()) text += "Last-modified: " + request.last_modified + "\r\n";
    if (!request.content_range.empty()) text += "Content-range: " + request.content_range + "\r\n";
    // Zero is a real length and is sent as "Content-length: 0"; a negative value means that the
    // length is not known, and the line is left out.
    if (request.content_length >= 0) text += "Content-length: " + std::to_string(request.content_length) + "\r\n";
    if (!request.location.empty()) text += "Location: " + header_safe(request.location) + "\r\n";
    if (!request.content_encoding.empty()) text += "Content-encoding: " + request.content_encoding + "\r\n";
    // Added unchecked. If the last of these lines lacked its CR LF, the one added next would only
    // finish that line, and the header block would run on into the body.
    if (request.extra_headers) text += *request.extra_headers;
    text += "\r\n";
    stream_write(out, text);
}

// The title is inserted twice without escaping, so text from a request must be escaped before it
// gets here. BODY stays open for the caller's text and closing tag.
void write_page_title(ResponseStream& out, std::string_view title) {
    std::string text = "<HEAD><TITLE>";
    text.append(title);
    text += "</TITLE></HEAD>\n<BODY><H1>";
    text.append(title);
    text += "</H1>\n";
    write_page_text(out, text);
}

// The title doubles as status line and heading, so it has to begin with the code. A simple request
// gets the page without a header block, and a header-only one gets the block without the page.
// request.status is not touched here; the caller sets it.
void begin_error_page(ResponseStream& out, std::string_view title) {
    if (!request.simple_request) {
        send_status_line(out, title);
        stream_write(out, "Content-type: text/html\r\n\r\n");
    }
    if (!request.header_only) write_page_title(out, title);
}

std::string moved_page_body(std::string_view location) {
    std::string text = "<HEAD><TITLE>Document moved</TITLE></HEAD>\n<BODY><H1>Document moved</H1>\n";
    // The location stands inside a quoted attribute, so it is escaped here; callers pass it raw,
    // or it would be escaped twice.
    text += "This document has moved <A HREF=\"" + html_escape(location) + "\">here</A>.<P>\n";
    return text;
}

std::string_view reason_phrase(int status) {
    struct Reason {
        int status;
        std::string_view text;
    };
    static constexpr Reason reasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
        {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
    };
    // A code outside the table, such as 299, ends in the empty view, which callers must expect. A
    // text that is found is a string literal, so the view stays valid after the return.
    for (const Reason& reason : reasons)
        if (reason.status == status) return reason.text;
    return {};
}

void write_configuration_error_page(ResponseStream& out) {
    send_status_line(out, "500 Server Error");
    stream_write(out, "Content-type: text/html\r\n\r\n");
    write_page_title(out, "500 Server Error");
    write_page_text(out, "The server's configuration has an error.<P>\n</BODY>\n");
    // Flushed here because this function neither finishes the connection nor ends the process;
    // both are left to the caller.
    stream_flush(out);
}

void send_error_page(int status, std::string_view detail, ResponseStream& out) {
    send_error_page_then(status, detail, out, nullptr);
}

// Each case sets request.status and writes its headers and page, then breaks to the shared ending,
// which closes the page, logs and ends the process. What `detail` means depends on the status: the
// target for 302, the reason for 400, the challenge for 401, the URL for 403, 404 and 416, the log
// message for 500, the method for 501. The 304, 411 and out_of_memory cases do not use it.
void send_error_page_then(int status, std::string_view detail, ResponseStream& out, void (*after)()) {
    // Text from the request that reaches a page is escaped: a URL or a
    // reason must not change what the page does.
    std::string shown = html_escape(detail);
    switch (status) {
    case 302:
        request.status = 302;
        if (!request.simple_request) {
            send_status_line(out, "302 Found");
            // Takes the raw detail, not `shown`: HTML escaping would turn "&" into "&amp;" and so
            // change the URL.
            stream_write(out, "Location: " + header_safe(detail) + "\r\nContent-type: text/html\r\n\r\n");
        }
        if (!request.header_only) write_page_text(out, moved_page_body(detail));
        break;
    case 304:
        request.status = 304;
        send_status_line(out, "304 Not modified");
        stream_write(out, "\r\n");
        // A 304 has no body, and this keeps the shared ending from writing "</BODY>" after the
        // header block.
        request.header_only = true;
        break;
    case 400:
        request.status = 400;
        begin_error_page(out, "400 Bad Request");
        if (!request.header_only)
            write_page_text(out, "Your client sent a query that this server could not\nunderstand.<P>\nReason: " +
                                     shown + "<P>\n");
        break;
    case 401:
        request.status = 401;
        // Written out instead of calling begin_error_page, because the block needs the challenge
        // line and the page's title differs from the status text.
        if (!request.simple_request) {
            send_status_line(out, "401 Unauthorized");
            stream_write(out, "Content-type: text/html\r\nWWW-Authenticate: " + header_safe(detail) + "\r\n\r\n");
        }
        if (!request.header_only) {
            write_page_title(out, "Authorization Required");
            write_page_text(out, "Browser not authentication-capable or \nauthentication failed.\n");
        }
        break;
    case 403:
        request.status = 403;
        begin_error_page(out, "403 Forbidden");
        if (!request.header_only)
            write_page_text(out, "Your client does not have permission to get URL " + shown +
                                     " from this server.<P>\n");
        break;
    case 404:
        request.status = 404;
        begin_error_page(out, "404 Not Found");
        if (!request.header_only)
            write_page_text(out, "The requested URL " + shown + " was not found on this server.<P>\n");
        break;
    case 500:
        request.status = 500;
        begin_error_page(out, "500 Server Error");
        // The reason goes to the error log only; the client sees a general text. It is passed raw,
        // since write_error_log escapes control bytes itself.
        write_error_log(detail);
        if (!request.header_only)
            write_page_text(out,
                            "The server encountered an internal error or\n"
                            "misconfiguration and was unable to complete your\n"
                            "request.<P>\n"
                            "Please contact the server administrator,\n"
                            " " + server_settings.server_admin + " "
                            "and inform them of the time the error occurred, and\n"
                            "anything you might have done that may have caused\n"
                            "the error.<P>\n");
        break;
    case 501:
        request.status = 501;
        begin_error_page(out, "501 Not Implemented");
        if (!request.header_only)
            write_page_text(out, "We are sorry to be unable to perform the method " + shown +
                                     " at this time.<P>\n"
                                     "If you would like to see this capability in future\n"
                                     "releases, send the method which failed, why you\n"
                                     "would like to have it, and the server version " +
                                     std::string(server_software) + "\nto <ADDRESS>" + contact_address +
                                     "</ADDRESS><P>\n");
        break;
    case out_of_memory:
        write_error_log("quillsrv: memory exhausted");
        // out_of_memory is an internal code, so the client and the transfer log both get 500 in
        // its place.
        request.status = 500;
        begin_error_page(out, "500 Server Error");
        if (!request.header_only)
            write_page_text(out,
                            "The server has temporarily run out of resources for\n"
                            "your request. Please try again at a later time.<P>\n");
        break;
    case 416:
        // detail = the URL; content_range names the document's size.
        request.status = 416;
        if (!request.simple_request) {
            send_status_line(out, "416 Range Not Satisfiable");
            // content_range is written without a test for empty, unlike in send_document_headers,
            // so it must be filled before the call.
            stream_write(out, "Content-type: text/html\r\nContent-range: " + request.content_range + "\r\n\r\n");
        }
        if (!request.header_only) {
            write_page_title(out, "416 Range Not Satisfiable");
            write_page_text(out, "The requested range of URL " + shown + " starts past the end of\nthe document.<P>\n");
        }
        break;
    case 411:
        request.status = 411;
        begin_error_page(out, "411 Length Required");
        if (!request.header_only)
            write_page_text(out,
                            "A request body must come with its Content-length; this server\n"
                            "does not take one sent in a transfer coding.<P>\n");
        break;
    default:
        break;
    }
    // Closes the BODY that the cases left open. It adds to the byte count too, so it has to come
    // before the transfer-log line.
    if (!request.header_only) write_page_text(out, "</BODY>\n");
    stream_flush(out);
    // Must precede the write: while the line is held write_access_log does nothing, and as the
    // process ends here the request would go unlogged.
    hold_access_log(false);
    write_access_log();
    finish_connection();
    // Runs after the log line and the end of the connection, so slow work here does not keep the
    // client waiting.
    if (after != nullptr) after();
    // Callers rely on this not returning: they need no code of their own to stop the request after
    // an error page.
    end_process(1);
}

}  // namespace quillsrv

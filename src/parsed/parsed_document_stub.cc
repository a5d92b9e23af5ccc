// Temporary: a parsed document is sent unparsed until include processing
// lands. Removed by the parsed-document code.
#include "parsed/parsed_document.h"
#include "cgi/relay_stream.h"
#include "request/error_pages.h"
#include "request/request_state.h"
#include "server/platform.h"

namespace quillsrv {

void serve_parsed_document(const std::string& path, ResponseStream& out, const std::string&,
                           const std::string&, bool) {
    int fd = open_for_reading(path);
    if (fd == -1) send_error_page(403, path, out);
    if (!request.simple_request) {
        request.content_type = "text/html";
        send_document_headers(out);
    }
    if (!request.header_only) relay_stream(fd, out, nullptr);
    close_handle(fd);
}

}  // namespace quillsrv

// Temporary answers until scripts can run: 501 for the methods that need a
// script, 404 for script URLs. Removed when the CGI runner lands.
#include "cgi/script_entry.h"
#include "request/error_pages.h"
#include "request/serve.h"

namespace quillsrv {

void exec_get_TARN(std::string& path, const std::string&, int, ResponseStream& out) {
    send_error_page(404, path, out);
}
void send_cgi(const std::string&, std::string& path, const std::string&, const std::string&, const FileStatus&,
              int, ResponseStream& out) {
    send_error_page(501, "GET", out);
    (void)path;
}
void serve_post(std::string&, const std::string&, int, ResponseStream& out) { send_error_page(501, "POST", out); }
void serve_put(std::string&, const std::string&, int, ResponseStream& out) { send_error_page(501, "PUT", out); }
void serve_delete(std::string&, const std::string&, int, ResponseStream& out) { send_error_page(501, "DELETE", out); }

}  // namespace quillsrv

// A CGI-type file of the document tree, run where the directory allows
// scripts.
#include "cgi/cgi_runner.h"
#include "request/documents.h"
#include "request/request_state.h"
#include "request/serve.h"

namespace quillsrv {

void send_cgi(const std::string& method, std::string& path, const std::string& path_info,
              const std::string& query_args, const FileStatus& status, int socket, ResponseStream& out) {
    // The access rules may be limited to the method, so a directory can take
    // GET but refuse POST, say.
    // A script is a document of the tree like any other: the symbolic-link
    // options hold for it as well.
    admit_request(path, status, method_index(method), option_exec_cgi, out);
    run_script_for_request(method, path, path_info, query_args, status, socket, out);
}

}  // namespace quillsrv

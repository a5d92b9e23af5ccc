// A parsed document: the scanner and every directive, over the fuzzing
// root's files, scripts and aliases (programs are not started).
#include "cgi/cgi_environment.h"
#include "fuzz_support.h"
#include "parsed/include_directives.h"
#include "parsed/parsed_document.h"
#include "request/request_state.h"
#include "util/config_line.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_for_input();
    const std::string path =
        fuzz::write_file("docs/inc/fz.shtml", std::string_view(reinterpret_cast<const char*>(data), size));
    request.method = "GET";
    request.protocol = "HTTP/1.0";
    request.url_path = "/inc/fz.shtml";
    request.query_args = "q=%41+b";
    request.simple_request = true;
    request.status = 200;
    request.bytes_sent = 0;
    request.header_env = {"HTTP_USER_AGENT=fuzz", "HTTP_X_NOTE=<b>&"};
    fuzz::runs_to_end([&] {
        VariableList list = add_common_vars(add_include_vars(request.header_env, path, default_time_format));
        InputFile in;
        if (!open_input(in, path)) return;
        expand_directives(path, in, fuzz::discard(), "/more", request.query_args, list, false);
        fuzz::check(include_depth() == 0, "every nested scan has ended", path);
    });
    return 0;
}

// A parsed document: the scanner and every directive, over the fuzzing
// root's files, scripts and aliases (programs are not started). Neither a
// file the access rules deny nor a script's source reaches the page.
#include <cstdio>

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
    const std::string path = fuzz::write_input("docs/inc/fz.shtml", data, size);
    request.method = "GET";
    request.protocol = "HTTP/1.0";
    request.url_path = "/inc/fz.shtml";
    request.query_args = "q=%41+b";
    request.simple_request = true;
    request.status = 200;
    request.bytes_sent = 0;
    request.header_env = {"HTTP_USER_AGENT=fuzz", "HTTP_X_NOTE=<b>&"};
    std::FILE* page = std::tmpfile();
    if (page == nullptr) return 0;
    ResponseStream out;
    out.fd = fileno(page);
    // A scan that ended the process left its count of nested scans behind:
    // the check is against the count this input started with.
    const int depth = include_depth();
    fuzz::runs_to_end([&] {
        VariableList list = add_common_vars(add_include_vars(request.header_env, path, default_time_format));
        InputFile in;
        if (!open_input(in, path)) return;
        expand_directives(path, in, out, "/more", request.query_args, list, false);
        fuzz::check(include_depth() == depth, "every nested scan has ended", path);
    });
    stream_flush(out);

    const std::string_view document = fuzz::input_text(data, size);
    if (document.find(fuzz::hidden_text) == std::string_view::npos) {
        std::fseek(page, 0, SEEK_SET);
        std::string sent;
        char block[4096];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, page)) > 0;) sent.append(block, n);
        fuzz::check(sent.find(fuzz::hidden_text) == std::string::npos,
                    "no denied file or script source reaches the page", document);
    }
    std::fclose(page);
    return 0;
}

// A script's output as the runner reads it: the header block, then the
// answer composed from it with the rest relayed.
#include <cstdio>

#include "cgi/cgi_runner.h"
#include "fuzz_support.h"
#include "request/request_state.h"
#include "util/paths.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_records();
    request.method = "GET";
    request.protocol = "HTTP/1.0";
    request.url_path = "/cgi-bin/x";
    std::FILE* output = std::tmpfile();
    if (output == nullptr) return 0;
    std::fwrite(data, 1, size, output);
    std::fflush(output);
    std::fseek(output, 0, SEEK_SET);
    const int fd = fileno(output);
    ScriptStream source(fd);
    ScriptHeader header = ScriptHeader::document;
    if (fuzz::runs_to_end([&] { header = scan_script_header(source, fuzz::discard()); })) {
        fuzz::check((header != ScriptHeader::document) == has_url_scheme(request.location),
                    "a redirect is a complete URL", fuzz::input_text(data, size));
        // A redirect alone is answered with the server's own page. The relay
        // closes its source: it gets a copy of the descriptor, with the bytes
        // read past the header block still held.
        if (header != ScriptHeader::redirect) {
            source.fd = duplicate_handle(fd);
            fuzz::runs_to_end([&] { relay_script_answer(source, fuzz::discard()); });
        }
    }
    std::fclose(output);
    return 0;
}

// The access configuration file, then the access check for a document, a
// protected page (with alice's credentials) and a script.
#include "access/access_check.h"
#include "config/access_config.h"
#include "config/server_config.h"
#include "fuzz_support.h"
#include "request/request_state.h"
#include "util/paths.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

// The input is the whole configuration file; if reading it does not run to its end, no access
// check is made, so the checks see only a completed reading.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_for_input();
    server_settings.access_config_path = fuzz::write_input("fz/access.cnf", data, size);
    if (!fuzz::runs_to_end([] { parse_access_config(fuzz::discard()); })) return 0;
    request.auth_line = "Basic YWxpY2U6d29uZGVy";  // alice:wonder
    for (const std::string& path : {fuzz::docs() + "/a.txt", fuzz::docs() + "/private/index.html",
                                    fuzz::root() + "/cgi-bin/x", fuzz::docs() + "/list/"}) {
        // Each path has its own run and the result is dropped, so one that ends early does not
        // keep the later paths from being checked. The GET check starts from the values the POST
        // check left in allowed and options.
        fuzz::runs_to_end([&] {
            FileStatus status;
            if (stat_with_fallback(path, status) != 0) return;
            bool allowed = false;
            unsigned char options = 0;
            evaluate_access(path, status, method_post, allowed, options, fuzz::discard());
            evaluate_access(path, status, method_get, allowed, options, fuzz::discard());
        });
    }
    return 0;
}

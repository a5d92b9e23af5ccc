// The server configuration file.
#include "config/server_config.h"
#include "fuzz_support.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_records();
    // Set after reset_records, which points config_path at the root's own file again. The root's
    // configuration is not loaded: the input takes its place.
    server_settings.config_path = fuzz::write_input("fz/httpd.cnf", data, size);
    fuzz::runs_to_end([] { parse_server_config(fuzz::discard()); });
    return 0;
}

// Per-directory access files with the access check: the first part of the
// input is the access file of docs/fz, the second that of docs/fz/sub, the
// third the Authorization header; the check is made for a file in
// docs/fz/sub with the method of the fourth part's first byte. Then the
// type, listing and translation tables the files added to are looked up.
#include <filesystem>

#include "access/access_check.h"
#include "config/mime_types.h"
#include "fuzz_support.h"
#include "listing/index_settings.h"
#include "request/name_translation.h"
#include "request/request_state.h"
#include "util/paths.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = fuzz::split_input(data, size, 4);
    fuzz::reset_for_input();
    std::error_code ignored;
    std::filesystem::remove_all(fuzz::docs() + "/fz", ignored);
    fuzz::write_file("docs/fz/htaccess", parts[0]);
    fuzz::write_file("docs/fz/sub/htaccess", parts[1]);
    const std::string file = fuzz::write_file("docs/fz/sub/f.html", "<TITLE>f</TITLE>\n");
    request.method = "GET";
    request.protocol = "HTTP/1.0";
    request.url_path = "/fz/sub/f.html";
    request.auth_line = parts[2];
    const int method = parts[3].empty() ? method_get : static_cast<unsigned char>(parts[3][0]) % 4;

    fuzz::runs_to_end([&] {
        FileStatus status;
        if (stat_with_fallback(file, status) != 0) return;
        bool allowed = false;
        unsigned char options = 0;
        evaluate_access(file, status, method, allowed, options, fuzz::discard());
        request.content_encoding.clear();
        find_file_type(file, true);
        lookup_index_item(IndexList::descriptions, file, false);
        lookup_index_item(IndexList::icons, file, false);
        entry_is_ignored(file);
        index_flags_for(fuzz::docs() + "/fz/sub/");
        std::string url = "/fz/sub/f.html";
        url_to_file_path(url);
    });
    return 0;
}

// A directory listing over fuzzed entry names (one a line; the names of
// odd lines without a dot become directories, ".html" files get a title of
// their own name), with the directory's access file from the second part
// of the input (listing directives among others).
#include <filesystem>

#include "access/access_check.h"
#include "fuzz_support.h"
#include "listing/directory_listing.h"
#include "request/request_state.h"
#include "util/paths.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = fuzz::split_input(data, size, 2);
    fuzz::reset_for_input();
    const std::string directory = fuzz::docs() + "/fz";
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::filesystem::create_directories(directory, ignored);
    if (!parts[1].empty()) fuzz::write_file("docs/fz/htaccess", parts[1]);

    std::string_view names = parts[0];
    for (int line = 0; line < 64 && !names.empty(); ++line) {
        const std::size_t end = names.find('\n');
        const std::string_view name = names.substr(0, end);
        names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
        if (name.empty() || name == "." || name == ".." || name.size() > 200 ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            continue;
        if (line % 2 == 1 && name.find('.') == std::string_view::npos)
            std::filesystem::create_directory(directory + "/" + std::string(name), ignored);
        else if (name.ends_with(".html"))
            fuzz::write_file("docs/fz/" + std::string(name), "<TITLE>" + std::string(name) + "</TITLE>");
        else
            fuzz::write_file("docs/fz/" + std::string(name), name);
    }

    request.method = "GET";
    request.protocol = "HTTP/1.0";
    request.url_path = "/fz/";
    fuzz::runs_to_end([&] {
        FileStatus status;
        if (stat_with_fallback(directory, status) != 0) return;
        bool allowed = false;
        unsigned char options = 0;
        evaluate_access(directory + "/", status, method_get, allowed, options, fuzz::discard());
        request.dir_options = options;
        index_directory(directory + "/", fuzz::discard());
    });
    return 0;
}

// A whole request as a client sends it: the request line, the headers and
// whatever the request then does over the fuzzing root (documents,
// listings, parsed documents, scripts that are not started, errors). The
// URL path of the request line is also translated on its own: a translated
// path stays below the prefix it was given and holds no ".." segment. No
// answer shows a denied file or a script's source, and the protected page
// is shown only to a user the directory admits.
#include <cstdio>

#include "config/resource_config.h"
#include "fuzz_support.h"
#include "request/name_translation.h"
#include "request/request_reader.h"
#include "request/request_state.h"
#include "server/platform.h"
#include "util/escaping.h"

using namespace quillsrv;

namespace {

bool below(const std::string& path, const std::string& base) {
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || base.ends_with('/') || path[base.size()] == '/';
}

bool has_parent_segment(std::string_view path) {
    for (std::size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
        const bool starts = at == 0 || path[at - 1] == '/';
        const bool ends = at + 2 == path.size() || path[at + 2] == '/';
        if (starts && ends) return true;
    }
    return false;
}

void check_translation(std::string_view input) {
    std::string_view line = input.substr(0, input.find('\n'));
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    line.remove_prefix(space + 1);
    std::string url(line.substr(0, line.find_first_of(" ?\r")));
    percent_decode_in_place(url);
    std::string path = url;
    const int kind = url_to_file_path(path);
    if (kind == translated_document || kind == translated_script || kind == translated_old_script) {
        fuzz::check(!has_parent_segment(path), "a translated path holds no .. segment", url);
        fuzz::check(below(path, translation_base), "a translated path stays below its prefix", url);
        bool known = translation_base == fuzz::docs();
        for (const AliasEntry& alias : alias_table.aliases) known = known || translation_base == alias.real_name;
        fuzz::check(known, "the prefix is the document root or an alias", url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The socket holds the whole request at once.
    if (size > 60000) return 0;
    fuzz::reset_for_input();
    const std::string_view input = fuzz::input_text(data, size);
    // The translation leaves only what the request's own translation sets.
    check_translation(input);

    int ends[2];
    if (!socket_pair(ends)) return 0;
    write_handle(ends[1], data, size);
    close_handle(ends[1]);
    std::FILE* answer = std::tmpfile();
    if (answer == nullptr) {
        close_handle(ends[0]);
        return 0;
    }
    ResponseStream out;
    out.fd = fileno(answer);
    fuzz::runs_to_end([&] { process_request(ends[0], out); });
    stream_flush(out);
    close_handle(ends[0]);

    if (input.find(fuzz::hidden_text) == std::string_view::npos) {
        std::fseek(answer, 0, SEEK_SET);
        std::string sent;
        char block[4096];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, answer)) > 0;) sent.append(block, n);
        fuzz::check(sent.find(fuzz::hidden_text) == std::string::npos,
                    "no denied file or script source reaches the answer", input);
        if (input.find(fuzz::protected_text) == std::string_view::npos &&
            sent.find(fuzz::protected_text) != std::string::npos)
            fuzz::check(request.auth_user == "alice" || request.auth_user == "bob",
                        "the protected page needs a user it admits", input);
    }
    std::fclose(answer);
    return 0;
}

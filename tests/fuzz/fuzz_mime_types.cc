// The MIME types file, then the type lookup for the extensions it names
// (the second word of each line) and for a few fixed names.
#include "config/mime_types.h"
#include "config/server_config.h"
#include "fuzz_support.h"
#include "request/request_state.h"
#include "util/strings.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    fuzz::reset_for_input();
    server_settings.types_config_path = fuzz::write_file("fz/mime.typ", text);
    if (!fuzz::runs_to_end([] { init_mime(); })) return 0;
    std::vector<std::string> names = {"a.html", "A.HTML", "x.tar.gz", "noext", ".", "a.", "page.shtml"};
    std::string_view lines = text;
    for (int i = 0; i < 32 && !lines.empty(); ++i) {
        std::string_view line = take_word(lines, '\n');
        take_config_word(line);
        const std::string_view extension = take_config_word(line);
        names.push_back("name." + std::string(extension));
    }
    for (const std::string& name : names) {
        request.content_encoding.clear();
        find_file_type(name, true);
        fuzz::check(!request.content_type.empty(), "every name has a type", name);
    }
    // The first lookup of a reading is answered from the file's lines, later
    // ones from the table: both must give the same type.
    for (const std::string& name : names) {
        init_mime();
        find_file_type(name, false);
        const std::string first = request.content_type;
        mime_bucket(0);
        find_file_type(name, false);
        fuzz::check(first == request.content_type, "the first lookup answers as the table", name);
    }
    return 0;
}

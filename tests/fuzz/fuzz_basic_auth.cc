// Basic authentication: the Authorization header (first part of the input),
// the user file (second), the group file (third) and the section's require
// lines (fourth). A user admitted is named in the user file.
#include "access/basic_auth.h"
#include "fuzz_support.h"
#include "request/request_state.h"

using namespace quillsrv;

namespace {

// Password fields whose hash costs seconds (a large bcrypt cost or round
// count) would only slow the run.
bool costly_hash(std::string_view users) {
    for (std::string_view marker : {"$2", "rounds=", "$7$", "$y$", "$gy$", "$sha1$", "$md5"})
        if (users.find(marker) != std::string_view::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = fuzz::split_input(data, size, 4);
    if (costly_hash(parts[1])) return 0;
    fuzz::reset_records();
    const std::string users = fuzz::write_file("fz/passwd", parts[1]);
    const std::string groups = fuzz::write_file("fz/group", parts[2]);

    DirectorySection section;
    section.pattern = fuzz::docs() + "/private";
    section.auth_type = "Basic";
    section.auth_name = "fuzz realm";
    section.auth_user_file = users;
    if (!parts[2].empty()) section.auth_group_file = groups;
    std::string_view lines = parts[3];
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        section.require_lines[method_get].emplace_back(lines.substr(0, end));
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
    auth_settings.auth_type = section.auth_type;
    auth_settings.auth_name = section.auth_name;
    auth_settings.auth_user_file = section.auth_user_file;
    auth_settings.auth_group_file = section.auth_group_file;
    request.auth_line = parts[0];

    const std::string decoded = decode_base64(parts[0], credentials_limit);
    fuzz::check(decoded.size() <= credentials_limit && decoded.find('\0') == std::string::npos,
                "decoded credentials fit and end at a zero byte", parts[0]);

    if (fuzz::runs_to_end([&] { check_basic_auth(section, method_get, fuzz::discard()); }))
        fuzz::check(!request.auth_user.empty() && parts[1].find(request.auth_user) != std::string_view::npos,
                    "an admitted user is in the user file", parts[0]);
    return 0;
}

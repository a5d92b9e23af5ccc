// The access decision: directory sections and per-directory files along the
// path, host rules under the three order rules, and the options in force.
#include "access/access_check.h"

#include <algorithm>
#include <vector>

#include "access/basic_auth.h"
#include "config/access_config.h"
#include "request/request_state.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

bool host_list_matches(int section, int method, HostList which) {
    const DirectorySection& s = section_table[section];
    const std::vector<std::string>& list =
        which == HostList::allow ? s.allow_hosts[method] : s.deny_hosts[method];
    const std::optional<std::string>& name = request.remote_name;
    const std::optional<std::string>& address = request.remote_addr;
    for (const std::string& entry : list) {
        if (entry == "all") return true;
        // Only a name that begins with a letter is a host name; a dotted
        // address given as the name must not match name suffixes.
        if (name && !name->empty() && is_letter((*name)[0]) && name->ends_with(entry)) return true;
        if (address && address->starts_with(entry)) return true;
    }
    return false;
}

void apply_section_rules(int section, int method, bool& allowed, int& auth_section) {
    const DirectorySection& s = section_table[section];
    // Of the sections applied, the last one that names a setting wins.
    if (s.auth_type) auth_settings.auth_type = s.auth_type;
    if (s.auth_name) auth_settings.auth_name = s.auth_name;
    if (s.auth_user_file) auth_settings.auth_user_file = s.auth_user_file;
    if (s.auth_group_file) auth_settings.auth_group_file = s.auth_group_file;

    switch (s.order[method]) {
    case order_deny_allow:
        if (host_list_matches(section, method, HostList::deny)) allowed = false;
        if (host_list_matches(section, method, HostList::allow)) allowed = true;
        break;
    case order_allow_deny:
        if (host_list_matches(section, method, HostList::allow)) allowed = true;
        if (host_list_matches(section, method, HostList::deny)) allowed = false;
        break;
    case order_mutual_failure:
        allowed = host_list_matches(section, method, HostList::allow) &&
                  !host_list_matches(section, method, HostList::deny);
        break;
    }
    if (!s.require_lines[method].empty()) auth_section = section;
}

namespace {

// The option and override bytes of every directory level of the evaluated
// path; level j is the directory before the path's (j + 1)-th "/".
struct Levels {
    std::vector<unsigned char> options;
    std::vector<unsigned char> overrides;
};

// Gives levels `first` and below the section's options (unless it has no
// Options line) and overrides.
void set_levels(Levels& levels, const DirectorySection& section, int first) {
    for (std::size_t j = std::max(first, 0); j < levels.options.size(); ++j) {
        if (section.options != option_unset) levels.options[j] = section.options;
        levels.overrides[j] = section.overrides;
    }
}

}  // namespace

void evaluate_access(const std::string& path, const FileStatus& status, int method,
                     bool& allowed, unsigned char& options, ResponseStream& out) {
    if (method < 0 || method >= method_count) method = method_get;
    // A directory named without its trailing "/" is evaluated as the
    // directory, so that its own section and access file apply. The whole
    // path is evaluated, however long: the level tables grow with it.
    std::string working = status.is_directory ? copy_with_trailing_slash(path) : path;
    collapse_slashes(working);
    const int level_count = count_slashes(working);

    allowed = true;
    int auth_section = -1;
    auth_settings = AuthSettings{};
    request.auth_user.clear();
    Levels levels{std::vector<unsigned char>(level_count, option_all),
                  std::vector<unsigned char>(level_count, override_all)};

    const int configured = static_cast<int>(section_table.size());
    for (int i = 0; i < configured; ++i) {
        const DirectorySection& section = section_table[i];
        if (has_wildcards(section.pattern)) {
            if (path_matches_pattern(working, section.pattern) != 0) continue;
            set_levels(levels, section, 0);
        } else {
            // The pattern ends in "/", so '/docs/' covers '/docs/a' and the
            // directory itself, but not '/docsold/'.
            if (!working.starts_with(section.pattern)) continue;
            set_levels(levels, section, count_slashes(section.pattern) - 1);
        }
        apply_section_rules(i, method, allowed, auth_section);
    }

    // The per-directory files are read from the root down at every level
    // whose overrides permit anything, whatever the deepest level allows: a
    // deny in an upper directory's file must keep applying below a section
    // that says AllowOverride None.
    for (int j = 0; j < level_count; ++j) {
        if (levels.overrides[j] == 0) continue;
        if (!read_access_file(path_up_to_slash(working, j + 1), levels.overrides[j], out)) continue;
        const int added = static_cast<int>(section_table.size()) - 1;
        set_levels(levels, section_table[added], j);
        apply_section_rules(added, method, allowed, auth_section);
    }

    if (!allowed) {
        options = 0;
        return;
    }
    options = level_count > 0 ? levels.options[level_count - 1] : option_all;
    if (auth_section >= 0) check_basic_auth(section_table[auth_section], method, out);
}

}  // namespace quillsrv

// The access decision: directory sections and per-directory files along the
// path, host rules under the three order rules, and the options in force.
#include "access/access_check.h"

#include <algorithm>
#include <vector>

#include "access/basic_auth.h"
#include "config/access_config.h"
#include "request/request_state.h"
#include "util/connection_identity.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

namespace {

// An entry that can only match an address: digits and dots (an IPv4
// prefix) or anything with a colon (an IPv6 prefix). Any other entry names
// hosts, and needs the client's name.
bool is_address_entry(std::string_view entry) {
    if (entry.find(':') != std::string_view::npos) return true;
    for (char c : entry)
        if (!is_digit(c) && c != '.') return false;
    return true;
}

}  // namespace

bool host_list_matches(int section, int method, HostList which) {
    const DirectorySection& s = section_table[section];
    const std::vector<std::string>& list =
        which == HostList::allow ? s.allow_hosts[method] : s.deny_hosts[method];
    const std::optional<std::string>& name = request.remote_name;
    const std::optional<std::string>& address = request.remote_addr;
    for (const std::string& entry : list) {
        if (entry == "all") return true;
        // Without reverse lookups the name is asked for only here.
        if (!is_address_entry(entry)) look_up_remote_name();
        // Only a name that begins with a letter is a host name; a dotted
        // address given as the name must not match name suffixes.
        if (name && !name->empty() && is_letter((*name)[0]) && name->ends_with(entry)) return true;
        if (address && address->starts_with(entry)) return true;
    }
    return false;
}

namespace {

// The method whose rules `section` holds for `method`.
int rules_method(const DirectorySection& section, int method) {
    // PUT and DELETE write like POST: a section that limits POST and names no
    // rules of its own for them ('<Limit GET POST>') holds them to POST's
    // rules instead of leaving them open.
    if ((method == method_put || method == method_delete) && !section.limited[method] &&
        section.limited[method_post])
        return method_post;
    return method;
}

}  // namespace

void apply_section_rules(int section, int method, bool& allowed, int& auth_section) {
    const DirectorySection& s = section_table[section];
    method = rules_method(s, method);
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

// The options and overrides in force while the levels are walked down.
struct LevelState {
    unsigned char options = option_all;
    unsigned char overrides = override_all;
};

void take_section(LevelState& state, const DirectorySection& section) {
    if (section.options != option_unset) state.options = section.options;
    state.overrides = section.overrides;
}

// The level at which a configured section applies to the working path, or
// -1 when it does not. A directory pattern belongs to the level of the
// directory it names. A wildcard pattern that matches the path belongs to
// the first level whose directory (with its "/") it matches, so that
// '/srv/*/private/*' is the section of the private directory and not of
// the ones above it; a pattern that matches no directory of the path (such
// as '/srv/*.cgi') belongs to the deepest level.
int section_level(const DirectorySection& section, const std::string& working, int level_count) {
    if (has_wildcards(section.pattern)) {
        if (path_matches_pattern(working, section.pattern) != 0) return -1;
        for (int j = 0; j < level_count - 1; ++j)
            if (path_matches_pattern(path_up_to_slash(working, j + 1) + "/", section.pattern) == 0) return j;
        return std::max(level_count - 1, 0);
    }
    // The pattern ends in "/", so '/docs/' covers '/docs/a' and the
    // directory itself, but not '/docsold/'.
    if (!working.starts_with(section.pattern)) return -1;
    return count_slashes(section.pattern) - 1;
}

}  // namespace

void evaluate_access(const std::string& path, const FileStatus& status, int method,
                     bool& allowed, unsigned char& options, ResponseStream& out) {
    if (method < 0 || method >= method_count) method = method_get;
    // A directory named without its trailing "/" is evaluated as the
    // directory, so that its own section and access file apply. The whole
    // path is evaluated, however long.
    std::string working = status.is_directory ? copy_with_trailing_slash(path) : path;
    collapse_slashes(working);
    const int level_count = count_slashes(working);

    allowed = true;
    int auth_section = -1;
    auth_settings = AuthSettings{};
    request.auth_user.clear();

    // The configured sections that apply, by level and within a level in
    // file order.
    struct Applicable {
        int level, section;
    };
    std::vector<Applicable> applicable;
    for (int i = 0; i < static_cast<int>(section_table.size()); ++i) {
        if (section_table[i].per_directory) continue;
        const int level = section_level(section_table[i], working, level_count);
        if (level >= 0) applicable.push_back({level, i});
    }
    std::stable_sort(applicable.begin(), applicable.end(),
                     [](const Applicable& a, const Applicable& b) { return a.level < b.level; });

    // Level by level from the root down: first the operator's sections for
    // the level, then the level's access file as far as the overrides in
    // force there permit. A file therefore never changes what the operator
    // gave a deeper level, and an upper file's deny keeps applying below a
    // section that closes its own level to access files.
    LevelState state;
    std::size_t next = 0;
    for (int j = 0; j < std::max(level_count, 1); ++j) {
        for (; next < applicable.size() && applicable[next].level <= j; ++next) {
            take_section(state, section_table[applicable[next].section]);
            apply_section_rules(applicable[next].section, method, allowed, auth_section);
        }
        if (j >= level_count || state.overrides == 0) continue;
        const int added = read_access_file_once(path_up_to_slash(working, j + 1), state.overrides, out);
        if (added < 0) continue;
        take_section(state, section_table[added]);
        apply_section_rules(added, method, allowed, auth_section);
    }

    if (!allowed) {
        options = 0;
        return;
    }
    options = level_count > 0 ? state.options : option_all;
    if (auth_section >= 0) {
        const DirectorySection& section = section_table[auth_section];
        check_basic_auth(section, rules_method(section, method), out);
    }
}

}  // namespace quillsrv

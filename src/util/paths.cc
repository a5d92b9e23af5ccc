// Slash-separated path routines and the file routines that look a name up.
#include "util/paths.h"

#include "util/strings.h"

namespace quillsrv {

namespace {

// The letter that stands for the current drive in a drive-prefix form.
constexpr char current_drive_letter = 'C';

bool has_drive_prefix(std::string_view text) { return text.size() >= 2 && text[1] == ':'; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string copy_of_path(std::string_view path) { return std::string(path.substr(0, path_limit)); }

}  // namespace

namespace {
// `directory` and a "/" unless it ends in one, in a string with room for
// `more` bytes after them: one allocation, not one per step.
std::string with_trailing_slash(std::string_view directory, std::size_t more) {
    std::string out;
    out.reserve(directory.size() + 1 + more);
    out.append(directory);
    if (out.empty() || out.back() != '/') out.push_back('/');
    return out;
}
}  // namespace

std::string copy_with_trailing_slash(std::string_view source) { return with_trailing_slash(source, 0); }

void join_path_into(std::string& out, std::string_view directory, std::string_view name) {
    out.assign(directory);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
}

std::string join_path(std::string_view directory, std::string_view name) {
    std::string out = with_trailing_slash(directory, name.size());
    out.append(name);
    return out;
}

int count_slashes(std::string_view path) {
    int count = 0;
    for (char c : path) count += c == '/';
    return count;
}

std::string path_up_to_slash(std::string_view path, int n) {
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/' && --n == 0) return std::string(path.substr(0, i));
    return std::string(path);
}

void collapse_slashes(std::string& path) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] != '/' || out == 0 || path[out - 1] != '/') path[out++] = path[i];
    path.resize(out);
}

// An occurrence of ".." whose second dot is at k is a parent reference when
// it ends the text, or when a "/" follows it and either k <= 3 or a "/"
// precedes it. The reference goes together with the segment before it; a
// mere ".." inside a name ('a/.../b', '/ab../x') is passed over.
void remove_parent_segments(std::string& path) {
    std::size_t from = 0;
    for (;;) {
        std::size_t first = path.find("..", from);
        if (first == std::string::npos) return;
        std::size_t k = first + 1;
        bool parent = k + 1 == path.size() || (path[k + 1] == '/' && (k <= 3 || path[k - 2] == '/'));
        if (!parent) {
            from = first + 1;
            continue;
        }
        std::size_t s = k < 3 ? 0 : k - 3;
        while (s > 0 && path[s] != '/') --s;
        path.erase(s, k + 1 - s);
        from = s;
    }
}

void remove_dot_segments(std::string& path) {
    std::size_t out = 0;
    std::size_t i = 0;
    while (i < path.size()) {
        // A segment starts at the front or after a "/" (of what is kept).
        const bool at_segment = out == 0 || path[out - 1] == '/';
        const bool dot_segment = at_segment && path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/');
        if (dot_segment) {
            i += i + 1 == path.size() ? 1 : 2;  // the "." and the "/" after it
            continue;
        }
        path[out++] = path[i++];
    }
    path.resize(out);
}

// Dots go before parents: '/a/./../b' is '/b', not '/a/b'. Neither removal
// joins two "/" or forms a new "." segment, so one pass of each suffices.
void make_canonical_path(std::string& path) {
    collapse_slashes(path);
    remove_dot_segments(path);
    remove_parent_segments(path);
}

void replace_prefix(std::size_t count, std::string& text, std::string_view replacement) {
    text.replace(0, count < text.size() ? count : text.size(), replacement);
}

bool has_url_scheme(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_letter(text[i])) ++i;
    return text.substr(i).starts_with("://");
}

bool strip_one_trailing_slash(std::string& path) {
    std::size_t n = path.size();
    if (n < 3 || !is_separator(path[n - 1]) || path[n - 2] == ':') return false;
    path.pop_back();
    return true;
}

// Each segment keeps at most 8 characters of name and 3 of extension; the
// dots themselves are always kept ('archive.tar.gz' gives 'archive.tar.').
bool short_name_form(std::string_view path, std::string& out) {
    out.clear();
    std::size_t name_length = 0;
    std::size_t extension_length = 0;
    bool in_name = true;
    bool dropped = false;
    for (char c : path) {
        bool keep = true;
        if (c == '/' || c == '\\' || c == ':') {
            name_length = extension_length = 0;
            in_name = true;
        } else if (c == '.') {
            in_name = false;
        } else if (in_name) {
            keep = ++name_length <= 8;
        } else {
            keep = ++extension_length <= 3;
        }
        if (!keep) {
            dropped = true;
        } else if (out.size() < path_limit) {
            out.push_back(c);
        }
    }
    return dropped;
}

// A pattern with a drive prefix is compared with a path that has none by
// putting the current drive in front of the path; a path with a prefix is
// compared with a pattern that has none without its prefix.
int path_matches_pattern(std::string_view path, std::string_view pattern) {
    if (has_drive_prefix(pattern) && !has_drive_prefix(path)) {
        std::string compared{current_drive_letter, ':'};
        compared.append(path.substr(0, path_limit - 1));
        return wildcard_match(compared, pattern);
    }
    if (has_drive_prefix(path) && !has_drive_prefix(pattern)) return wildcard_match(path.substr(2), pattern);
    return wildcard_match(path, pattern);
}

int open_file_with_fallback(const std::string& path) {
    int fd = open_for_reading(path);
    std::string short_form;
    if (fd < 0 && short_name_retry && short_name_form(path, short_form)) fd = open_for_reading(short_form);
    return fd;
}

int stat_with_fallback(std::string_view path, FileStatus& status) {
    std::string copy = copy_of_path(path);
    // The root itself keeps its slash: without it nothing would be left.
    if (!copy.empty() && is_separator(copy.back()) && copy != "/") copy.pop_back();
    int result = file_status(copy, status);
    std::string short_form;
    if (result != 0 && short_name_retry && short_name_form(copy, short_form)) result = file_status(short_form, status);
    return result;
}

bool open_dir_with_fallback(std::string_view path, std::vector<std::string>& names) {
    std::string copy = copy_of_path(path);
    strip_one_trailing_slash(copy);
    if (read_directory(copy, names)) return true;
    if (!short_name_retry) return false;
    std::string short_form;
    short_name_form(copy_of_path(path), short_form);
    strip_one_trailing_slash(short_form);
    return read_directory(short_form, names);
}

bool path_is_directory(std::string_view path) {
    std::string copy = copy_of_path(path);
    std::size_t n = copy.size();
    if (n >= 2 && is_separator(copy[n - 1]) && copy[n - 2] != ':') copy.pop_back();
    FileStatus status;
    return stat_with_fallback(copy, status) == 0 && status.is_directory;
}

void enter_directory_of(std::string_view path) {
    int slash = last_index_of(path, '/');
    if (slash >= 0) change_directory(std::string(path.substr(0, static_cast<std::size_t>(slash))));
}

// Every file passes: whether a script can really be started is found out
// when it is started.
bool file_is_executable(const FileStatus&) { return true; }

}  // namespace quillsrv

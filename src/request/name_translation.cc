// Translation of URL paths into file paths, and back.
#include "request/name_translation.h"

#include <string_view>

#include "config/resource_config.h"
#include "request/request_state.h"
#include "util/escaping.h"
#include "util/paths.h"

namespace quillsrv {

std::string translation_base;

namespace {

// True when some "/"-separated segment of `path` is exactly "..".
bool has_parent_segment(std::string_view path) {
    while (true) {
        std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

// The path with its first `count` characters replaced, when the result
// fits the request-line buffer (its terminator included).
bool replaced_within_limit(std::string& path, std::size_t count, std::string_view replacement) {
    if (path.size() - count + replacement.size() >= request_line_size) return false;
    replace_prefix(count, path, replacement);
    return true;
}

// Replaces `base` at the front of `path` by `replacement` when `path`
// begins with it at a segment boundary: the base is the whole path, a "/"
// follows it, or it ends in "/" itself.
bool replace_base(std::string& path, std::string_view base, std::string_view replacement) {
    if (!std::string_view(path).starts_with(base)) return false;
    bool at_boundary = path.size() == base.size() || path[base.size()] == '/' || (!base.empty() && base.back() == '/');
    if (!at_boundary) return false;
    replace_prefix(base.size(), path, replacement);
    if (path.empty()) path = "/";
    return true;
}

// True when the URL ends with its host (and port): nothing after
// "scheme://host" begins a path, query or fragment.
bool ends_with_host(std::string_view url) {
    std::size_t start = url.find("://");
    if (start == std::string_view::npos) return false;
    return url.find_first_of("/?#", start + 3) == std::string_view::npos;
}

}  // namespace

// A fake name matches any path that begins with it, also in the middle of a
// segment; the first match in configuration order wins, redirects before
// aliases before the document root.
int url_to_file_path(std::string& path) {
    // The file system would read the path only up to a NUL byte, where a
    // ".." that was not followed by "/" would become a parent reference.
    std::size_t nul = path.find('\0');
    if (nul != std::string::npos) path.resize(nul);
    // One spelling for every path, so that the sections, the per-directory
    // files and the symbolic-link checks see what their patterns name.
    make_canonical_path(path);

    for (const RedirectEntry& redirect : alias_table.redirects) {
        if (!std::string_view(path).starts_with(redirect.fake_name)) continue;
        // The rest of the path is decoded text that becomes part of a URL.
        std::string rest = path.substr(redirect.fake_name.size());
        percent_encode_unsafe_in_place(rest);
        // After a bare host the rest begins the path: '@evil.example/x' or
        // '.evil.example' must not become part of the host.
        if (!rest.empty() && rest.front() != '/' && ends_with_host(redirect.target_url)) rest.insert(0, "/");
        rest.insert(0, redirect.fake_name);
        std::swap(rest, path);
        if (!replaced_within_limit(path, redirect.fake_name.size(), redirect.target_url)) {
            path = std::move(rest);
            return translated_too_long;
        }
        translation_base.clear();
        return translated_redirect;
    }

    const AliasEntry* alias = nullptr;
    for (const AliasEntry& entry : alias_table.aliases) {
        if (std::string_view(path).starts_with(entry.fake_name)) {
            alias = &entry;
            break;
        }
    }
    std::string_view base = alias != nullptr ? std::string_view(alias->real_name) : resource_settings.document_root;
    const std::size_t count = alias != nullptr ? alias->fake_name.size() : 0;
    // A rest that does not begin with "/" continues the base's last name.
    const std::string_view rest = std::string_view(path).substr(count);
    const bool extends_base = !rest.empty() && rest.front() != '/' && (base.empty() || base.back() != '/');
    // Under the document root that would reach a sibling of the root
    // ('/www' and 'x/a' give '/wwwx/a').
    if (alias == nullptr && extends_base) return translated_refused;
    std::string translated = path;
    if (!replaced_within_limit(translated, count, base)) return translated_too_long;
    // The rest holds no parent reference any more, but joined to the base
    // it can form one (a base ending in "/" before a rest that begins with
    // ".."). What the base itself holds is the configuration's business.
    std::size_t checked_from = base.size();
    if (extends_base) checked_from = base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1;
    if (has_parent_segment(std::string_view(translated).substr(checked_from))) return translated_refused;

    path.swap(translated);
    translation_base = base;
    if (alias == nullptr) return translated_document;
    alias_table.alias_depth = count_slashes(alias->real_name);
    return alias->kind;
}

// The document root is tried first and the aliases after it, the opposite
// of the forward order; redirects play no part.
void file_path_to_url(std::string& path) {
    if (replace_base(path, resource_settings.document_root, "")) return;
    for (const AliasEntry& alias : alias_table.aliases)
        if (replace_base(path, alias.real_name, alias.fake_name)) return;
}

}  // namespace quillsrv

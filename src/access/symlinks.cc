// Judging the symbolic links along a translated path.
#include "access/symlinks.h"

#include <string_view>

#include "request/request_state.h"
#include "server/platform.h"

namespace quillsrv {

bool symlinks_permitted(const std::string& path, const std::string& base, unsigned char options) {
    if ((options & option_follow_symlinks) != 0) return true;
    const bool owner_match = (options & option_symlinks_if_owner) != 0;

    // Components start after `base`. A base that ends inside a component of
    // the path (alias '/x' -> '/data' giving '/dataold/y') leaves that
    // component to be judged too; a path outside the base is judged whole.
    std::size_t start = 0;
    if (!base.empty() && path.starts_with(base)) {
        start = base.size();
        if (start < path.size() && path[start] != '/' && path[start - 1] != '/') {
            std::size_t slash = path.rfind('/', start - 1);
            start = slash == std::string::npos ? 0 : slash;
        }
    }
    std::size_t position = start;
    while (position < path.size()) {
        while (position < path.size() && path[position] == '/') ++position;
        if (position == path.size()) break;
        std::size_t end = path.find('/', position);
        if (end == std::string::npos) end = path.size();
        const std::string prefix = path.substr(0, end);
        unsigned link_owner = 0;
        if (is_symbolic_link(prefix, link_owner)) {
            if (!owner_match) return false;
            FileStatus target;
            if (file_status(prefix, target) == -1 || target.owner != link_owner) return false;
        }
        position = end;
    }
    return true;
}

}  // namespace quillsrv

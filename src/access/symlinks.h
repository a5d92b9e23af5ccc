// The symbolic-link options: whether a translated path may pass through
// symbolic links below the directory it was translated under.
#pragma once

#include <string>

namespace quillsrv {

// True when no component of `path` below `base` (the document root or the
// alias target the path was translated under; "" means the file-system
// root) is a symbolic link; or when `options` has FollowSymLinks; or when it
// has SymLinksIfOwnerMatch and every such link has the same owner as the
// file it leads to. A link whose target is missing fails that test. `base`
// itself is never judged: it is the operator's choice.
bool symlinks_permitted(const std::string& path, const std::string& base, unsigned char options);

}  // namespace quillsrv

// Translation of URL paths into file paths, and back.
#pragma once

#include <string>

namespace quillsrv {

// Translation kinds.
constexpr int translated_redirect = -1;
constexpr int translated_document = 0;
constexpr int translated_old_script = 1;
constexpr int translated_script = 2;
// Returned when the translated path would not fit the 8192-byte buffer; the
// caller answers 400.
constexpr int translated_too_long = -2;
// Returned when the translated path would still hold a ".." segment (a
// prefix joined to the rest of the path can form one); the caller answers
// 403.
constexpr int translated_refused = -3;

// The file-system prefix the last translation put in front of the path: the
// document root or the real name of the matched alias. Symbolic links are
// judged below it.
extern std::string translation_base;

// Rewrites `path` in place: redirects first, then aliases in table order,
// then the document root. The path ends at its first NUL byte, and is
// brought to its canonical form first (make_canonical_path): runs of "/"
// folded, "." and parent segments removed. Sets alias_table.alias_depth on
// an alias match. Returns the translation kind, or translated_too_long /
// translated_refused with `path` left unchanged (in its canonical form).
int url_to_file_path(std::string& path);
// Turns a file path back into the URL a client would use: the document root
// or, failing that, the real name of an alias is replaced when the path
// begins with it at a segment boundary; "" becomes "/". Other paths stay.
void file_path_to_url(std::string& path);

}  // namespace quillsrv

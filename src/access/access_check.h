// The access decision for a path: directory sections, host rules, options,
// per-directory files and, where required, Basic authentication.
#pragma once

#include <string>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// May this client use method index `method` on `path`, and which options
// hold there? May end the process with a 401 or 500 page.
void evaluate_access(const std::string& path, const FileStatus& status, int method,
                     bool& allowed, unsigned char& options, ResponseStream& out);

}  // namespace quillsrv

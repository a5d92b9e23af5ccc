// Directory listings, plain or with icons.
#pragma once

#include <string>

#include "server/response_stream.h"

namespace quillsrv {

// Answers the request with a listing of the directory `path` (a file-system
// path ending in "/"), then writes the transfer-log line.
void index_directory(const std::string& path, ResponseStream& out);

}  // namespace quillsrv

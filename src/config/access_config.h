// The access configuration file and per-directory access files.
#pragma once

#include "server/response_stream.h"

namespace quillsrv {

// Reads access_config_path into the section table; every error ends the
// process with status 1.
void parse_access_config(ResponseStream& messages);

}  // namespace quillsrv

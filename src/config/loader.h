// Loads the whole configuration of a process in its fixed order.
#pragma once

#include "server/response_stream.h"

namespace quillsrv {

// Server configuration, MIME types, listing reset, resource configuration,
// access configuration. Any error ends the process inside its reader.
void load_configuration(ResponseStream& messages);

}  // namespace quillsrv

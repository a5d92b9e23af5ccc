// The one socket service of the identification lookup that platform.h lacks.
#pragma once

#include "server/platform.h"

namespace quillsrv {

// Binds a socket made by socket_create() to `local` (port 0: any port).
// False on failure, with the error left for last_error().
bool socket_bind_address(int fd, const SocketAddress& local);

}  // namespace quillsrv

// Who serves clients: the configured User and Group in place of root.
#pragma once

#include "server/platform_user.h"

namespace quillsrv {

// Looks up the configured User and Group (once per process). A name that
// does not exist ends the process with status 1 and a message on standard
// error. Without a User nothing is looked up.
void resolve_user_switch();
// For the listener, after its port is bound: the identity its children are
// to take, or nullptr when they keep the listener's (no User, or not
// started as root). Writes one warning to the error log when started as
// root without a User, or when a User cannot take effect.
const ProcessIdentity* child_identity();
// For a process that serves a client, before any client byte is read: when
// it was not started by a listener that switched it (inetd, -i), gives up
// root for the configured User, and ends the process with status 1 when the
// switch fails. Either way, with a User configured, the process keeps the
// user's other processes, the scripts, from tracing it: they would see other
// clients' requests and passwords, and write to the logs' descriptors.
void leave_root();

}  // namespace quillsrv
